#include "file_io/image_source.hpp"

#include "file_io/file_density.hpp"
#include "file_io/isolated_loader.hpp"
#include "file_io/load_protocol.hpp"
#include "file_io/write_all.hpp"
#include "resource_limits/resource_limits.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace fracenhance::io {

namespace {

// Standard input read to its end into a sealed in-memory file, which the
// decoder child reads like any file: regular, sized, seekable (TIFF needs
// that) and unchangeable. -1 on failure, with result's failure, detail and
// memory figures set.
int standard_input_in_memory(LoadResult& result)
{
    result.failure = LoadFailure::CannotOpen;
    if (::isatty(STDIN_FILENO) == 1) {
        // Nobody types an image: waiting for one would only look like a hang.
        result.detail = "standard input is a terminal";
        return -1;
    }
    const int fd = ::memfd_create("standard-input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    // The copy lives in memory, and decoding it takes at least as much
    // again, besides the run's base: no more than that leaves room for.
    const std::uint64_t available = limits::memory_available();
    const std::uint64_t bound = available == 0                      ? limits::kNoLimit
                                : available > limits::kRunBaseBytes ? (available - limits::kRunBaseBytes) / 2
                                                                    : 0;
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    std::uint64_t total = 0;
    bool head_judged = false;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
            if (::fcntl(fd, F_ADD_SEALS, seals) == 0 && ::lseek(fd, 0, SEEK_SET) == 0)
                return fd;
            break;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > bound) {
            result.failure = LoadFailure::NotEnoughMemory;
            result.memory_need = 2 * total + limits::kRunBaseBytes;
            result.memory_available = available;
            break;
        }
        if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n)))
            break;
        // Once the first bytes rule out every format, the rest of the stream
        // (a device's endless zeros, say) need not be read.
        unsigned char head[kFileHeadBytes];
        if (!head_judged && total >= sizeof head) {
            head_judged = true;
            if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                !could_be_image(head, sizeof head)) {
                result.failure = LoadFailure::UnknownFormat;
                break;
            }
        }
    }
    ::close(fd);
    return -1;
}

} // namespace

LoadFailure decoder_failure(int status)
{
    switch (status) {
    case kDecoded:
    case kDecodedFirstPage: return LoadFailure::None;
    case kUnknownFormat: return LoadFailure::UnknownFormat;
    case kCorruptData: return LoadFailure::Truncated;
    case kTooManyPixels: return LoadFailure::TooManyPixels;
    case kOutOfMemory: return LoadFailure::NotEnoughMemory;
    case kNotAdmitted: return LoadFailure::NotAdmitted;
    case kUnsupportedKind: return LoadFailure::Unsupported;
    case kCannotOpen: return LoadFailure::CannotOpen;
    default: return LoadFailure::DecoderKilled;
    }
}

std::string failure_text(LoadFailure failure)
{
    switch (failure) {
    case LoadFailure::None: return "";
    case LoadFailure::CannotOpen: return "cannot be opened or read";
    case LoadFailure::UnknownFormat: return "not an image of a known kind";
    case LoadFailure::Truncated: return "truncated or corrupt data";
    case LoadFailure::TooManyPixels: return "larger than the pixel limit";
    case LoadFailure::NotEnoughMemory: return "needs more memory than is available";
    case LoadFailure::NotAdmitted: return "needs more memory than is available";
    case LoadFailure::DecoderKilled: return "decoder killed by its limits";
    case LoadFailure::Unsupported:
        return "a kind of image this tool does not read";
    }
    return "";
}

LoadResult load_image(const char* path, int depth, GreyImage& image, const AdmitClaim& admit)
{
    image = GreyImage();
    image.depth = depth;
    LoadResult result;
    int input_fd = -1;
    if (std::strcmp(path, "-") == 0 && (input_fd = standard_input_in_memory(result)) < 0) {
        if (result.detail.empty())
            result.detail = failure_text(result.failure);
        return result;
    }
    // Read first, while this process holds no image that a fork would copy
    // the page tables of.
    CarriedTags tags = read_carried_tags_isolated(path, input_fd);
    const int status = decode_isolated(path, input_fd, depth, admit, image);
    if (status == kDecoded || status == kDecodedFirstPage)
        image.tags = std::move(tags);
    if (input_fd >= 0)
        ::close(input_fd);
    result.failure = decoder_failure(status);
    result.ok = result.failure == LoadFailure::None;
    result.detail = status == kDecodedFirstPage ? "first page only: the other pages were skipped"
                                                : failure_text(result.failure);
    return result;
}

} // namespace fracenhance::io
