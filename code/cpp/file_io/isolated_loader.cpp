#include "file_io/isolated_loader.hpp"

#include "file_io/decoder_child.hpp"
#include "file_io/decoder_heap.hpp"
#include "file_io/decoder_sandbox.hpp"
#include "file_io/file_density.hpp"
#include "file_io/interrupt_cleanup.hpp"
#include "file_io/load_protocol.hpp"
#include "file_io/tiff_decoder.hpp"
#include "file_io/webp_decoder.hpp"
#include "resource_limits/resource_limits.hpp"

#include <stb_image.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

namespace fracenhance::io {

using limits::fits_pixel_count;

namespace {

// The number of rows: a BMP whose rows are stored top first has a negative
// height in its header, which the info call passes on as it is.
int stored_height(int height)
{
    return height == std::numeric_limits<int>::min() ? 0 : std::abs(height);
}

bool is_jpeg(const unsigned char* head, std::size_t size)
{
    return size >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff;
}

// What stb_image holds of a JPEG's planes at most: every component at full
// size (4:4:4) and the grey result.
constexpr std::uint64_t kJpegPlaneBytesPerPixel = 4;

// The most stb_image holds at once for an image of that many pixels with
// channels samples of sample_bytes each, read from file_size bytes, and
// the result at depth: the compressed data gathered from the file, the
// decoded rows (a PNG's inflated rows beside the unfiltered image; other
// formats hold less) at the file's channels, then the grey result beside
// them, and at depth 16 from an 8-bit file the words beside the bytes.
std::uint64_t stb_decode_peak(std::int64_t pixels, int channels, std::uint64_t sample_bytes, int depth,
                              std::uint64_t file_size)
{
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(pixels, 0));
    const auto c = static_cast<std::uint64_t>(std::clamp(channels, 1, 4));
    const std::uint64_t result = depth == 16 ? 3 : 1;
    return limits::kDecoderBaseBytes + file_size + (2 * c * sample_bytes + result) * n;
}

// Samples as stb_image returns them, which the child sends as they are.
struct StbSamples {
    void* data = nullptr;
    StbSamples() = default;
    StbSamples(const StbSamples&) = delete;
    StbSamples& operator=(const StbSamples&) = delete;
    ~StbSamples() { stbi_image_free(data); }
};

// stb_image's formats: the grey bytes stbi_load(path, &w, &h, &c, 1) gives,
// or at depth 16 the 16-bit samples of 16-bit files (8-bit files' bytes
// widened as they are), in decoded or, where no widening is needed, in
// image's size alone.
int decode_with_stb(std::FILE* file, std::uint64_t file_size, int depth, const ClaimSize& claim, GreyImage& image,
                    StbSamples& decoded)
{
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_file(file, &width, &height, &channels))
        return std::strcmp(stbi_failure_reason(), "unknown image type") == 0 ? kUnknownFormat : kCorruptData;
    height = stored_height(height);
    const std::uint64_t sample_bytes = stbi_is_hdr_from_file(file) ? 4 : stbi_is_16_bit_from_file(file) ? 2 : 1;
    const int claimed = claim(width, height, stb_decode_peak(std::int64_t{width} * height, channels, sample_bytes,
                                                             depth, file_size));
    if (claimed != kDecoded)
        return claimed;

    // stbi_load is fopen, stbi_load_from_file and fclose; the info call
    // above puts the file position back where it found it.
    image.depth = depth;
    const std::size_t n = static_cast<std::size_t>(std::int64_t{width} * height);
    if (depth == 16 && stbi_is_16_bit_from_file(file)) {
        decoded.data = stbi_load_from_file_16(file, &width, &height, &channels, 1);
    } else {
        decoded.data = stbi_load_from_file(file, &width, &height, &channels, 1);
        if (decoded.data && depth == 16) {
            const auto* grey = static_cast<const unsigned char*>(decoded.data);
            try {
                image.words.assign(grey, grey + n);
            } catch (const std::bad_alloc&) {
                return kOutOfMemory; // an exception would abort the child, a crash to the parent
            }
            stbi_image_free(decoded.data);
            decoded.data = nullptr;
        }
    }
    if (!decoded.data && image.words.empty())
        return std::strcmp(stbi_failure_reason(), "outofmem") == 0 ? kOutOfMemory : kCorruptData;
    image.width = width;
    image.height = height;
    return kDecoded;
}

// Runs in the forked child and never returns: decodes the file at path, or
// the one open on input_fd when that is not negative.
[[noreturn]] void decode_in_child(const char* path, int input_fd, int depth, int result_fd, int reply_fd,
                                  std::uint64_t memory_available)
{
    std::FILE* file = input_fd >= 0 ? ::fdopen(input_fd, "rb") : std::fopen(path, "rb");
    if (!file)
        end_child(kCannotOpen);
    struct stat info {};
    const int fd = ::fileno(file);
    const std::uint64_t file_size = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
                                        ? static_cast<std::uint64_t>(info.st_size)
                                        : 0;

    // The file's first bytes name its format; pread leaves the stream
    // the decoder reads untouched.
    unsigned char head[kFileHeadBytes] = {};
    const ssize_t head_read = ::pread(fd, head, sizeof head, 0);
    const std::size_t head_size = head_read > 0 ? static_cast<std::size_t>(head_read) : 0;
    const std::uint64_t packing = densest_packing(head, head_size);
    const std::uint64_t honest_packing = complete_file_packing(head, head_size);

    // Limits for the largest image the pixel-count rule allows first, then,
    // once the header is read, for the size it claims.
    const std::uint64_t mapped = limits::mapped_address_space();
    if (!limit_decoder(kMaxPixels, file_size, honest_packing, memory_available, mapped))
        end_child(kCannotOpen);
    // A sandboxed build never decodes unconfined.
    if (sandbox_built_in() && !install_decoder_syscall_filter(fd, result_fd, reply_fd))
        end_child(kCannotOpen);

    // Whether the decoder's own estimate of its peak exceeds the address
    // space it may have: stb_image reports some failed allocations as
    // corrupt data, which then means memory.
    bool short_of_room = false;
    const ClaimSize claim = [&](std::int32_t width, std::int32_t height, std::uint64_t peak_bytes) {
        if (!fits_pixel_count(width, height))
            return kTooManyPixels;
        const std::int64_t claimed = std::int64_t{width} * height;
        if (!claim_fits_file(claimed, file_size, packing))
            return kCorruptData;
        short_of_room = peak_bytes > limits::decode_address_space(claimed, file_size, memory_available);
        // Refused by the parent, the child has nothing more to say.
        if (!limit_decoder(claimed, file_size, honest_packing, memory_available, mapped) ||
            !send_claim(result_fd, reply_fd, DecoderClaim{width, height, peak_bytes}))
            return kCannotOpen;
        // A JPEG's planes are allocated once, before any is freed.
        if (is_jpeg(head, head_size))
            reserve_huge_page_heap(static_cast<std::size_t>(kJpegPlaneBytesPerPixel * static_cast<std::uint64_t>(claimed)));
        return kDecoded;
    };
    GreyImage image;
    StbSamples decoded;
    UntouchedSamples tiff_samples;
    std::string reason; // the banded reader's probe reports it; here the status says enough
    const int status = is_tiff(head, head_size)   ? decode_tiff(fd, depth, claim, image, tiff_samples, reason)
                       : is_webp(head, head_size) ? decode_webp(fd, file_size, depth, claim, image)
                                                  : decode_with_stb(file, file_size, depth, claim, image, decoded);
    if (status == kCorruptData && short_of_room)
        end_child(kOutOfMemory);
    if (status != kDecoded && status != kDecodedFirstPage)
        end_child(status);
    release_free_heap();
    const void* samples = decoded.data        ? decoded.data
                          : tiff_samples.data ? tiff_samples.data
                          : depth == 16 ? static_cast<const void*>(image.words.data())
                                        : static_cast<const void*>(image.bytes.data());
    const bool sent = send_image(result_fd, reply_fd, image.width, image.height, samples, depth == 16 ? 2 : 1);
    end_child(sent ? status : kCannotOpen);
}

// How long a child whose stream broke off may take to exit with its reason.
constexpr std::int64_t kReasonGraceNs = 200000000;

void sleep_briefly()
{
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
}

// The parent's half at any depth: the child's DecoderExit status, or
// kDecoderKilled when it was killed, crashed, overran its time or claimed
// success after sending anything but an image. pixels are kept only when
// decoded.
template <class Samples>
int await_samples(pid_t child, int fd, int reply_fd, std::int64_t started_ns, const AdmitClaim& admit,
                  std::int32_t& width, std::int32_t& height, Samples& pixels)
{
    Receipt receipt{started_ns, admit};
    const bool received = receive_grey_image(fd, reply_fd, child, receipt, width, height, pixels);
    started_ns = receipt.started_ns;
    ::close(fd);

    // After the stream ends the child has only its exit left; give it until
    // the bound of the size it claimed. A child whose stream broke off has
    // normally exited already with its reason; it gets a moment to do so.
    const std::int64_t now_ns = limits::monotonic_ns();
    const std::int64_t deadline_ns =
        received ? started_ns + limits::decode_wall_ns(std::int64_t{width} * height) : now_ns + kReasonGraceNs;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && limits::monotonic_ns() < deadline_ns)
        sleep_briefly();
    int result = kDecoderKilled;
    if (done != child) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    } else if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        const bool decoded = code == kDecoded || code == kDecodedFirstPage;
        result = decoded && !received ? kDecoderKilled : code;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        // Not this process's kill, nor a limit's (the CPU limit ends the
        // child with SIGXCPU, the others fail its calls): the kernel's OOM
        // killer, which picks a decoder that claims memory it cannot have.
        result = kOutOfMemory;
    }
    if (receipt.refused)
        result = kNotAdmitted;
    if (result != kDecoded && result != kDecodedFirstPage) {
        pixels.clear();
        pixels.shrink_to_fit();
    }
    return result;
}

} // namespace

bool await_grey_image(pid_t child, int fd, int reply_fd, std::int64_t started_ns, std::int32_t& width,
                      std::int32_t& height, BytePlane& pixels)
{
    const int status = await_samples(child, fd, reply_fd, started_ns, AdmitClaim(), width, height, pixels);
    if (status == kDecoded)
        return true;
    pixels.clear();
    pixels.shrink_to_fit();
    return false;
}

int decode_isolated(const char* path, int input_fd, int depth, const AdmitClaim& admit, GreyImage& image)
{
    image = GreyImage();
    image.depth = depth;
    // With SIGCHLD ignored, as a parent may leave it, the kernel would reap
    // the child and its exit status would be lost.
    ::signal(SIGCHLD, SIG_DFL);
    const std::uint64_t memory = limits::memory_available();

    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) != 0)
        return kCannotOpen;
    int reply[2];
    if (!open_reply_channel(reply)) {
        ::close(result_pipe[0]);
        ::close(result_pipe[1]);
        return kCannotOpen;
    }
    const std::int64_t started_ns = limits::monotonic_ns();
    int slot = -1;
    const pid_t child = fork_decoder_child(
        [&] {
            ::close(result_pipe[0]);
            ::close(reply[0]);
            decode_in_child(path, input_fd, depth, result_pipe[1], reply[1], memory);
        },
        slot);
    ::close(result_pipe[1]);
    ::close(reply[1]);
    if (child < 0) {
        ::close(result_pipe[0]);
        ::close(reply[0]);
        return kCannotOpen;
    }
    const int status = depth == 16 ? await_samples(child, result_pipe[0], reply[0], started_ns, admit, image.width,
                                                   image.height, image.words)
                                   : await_samples(child, result_pipe[0], reply[0], started_ns, admit, image.width,
                                                   image.height, image.bytes);
    forget_decoder_child(slot);
    return status;
}

bool load_grey_image(const char* path, std::int32_t& width, std::int32_t& height, BytePlane& pixels)
{
    GreyImage image;
    const bool ok = load_image(path, 8, image).ok;
    width = image.width;
    height = image.height;
    pixels = std::move(image.bytes);
    return ok;
}

} // namespace fracenhance::io
