// The WebP reader's own code over whatever libwebp makes of the bytes: the
// file read, the size claim, the still and the animated paths, the grey
// rule, at both depths. Runs in process, without the decoder child's
// limits; a claim of more than a few megapixels is refused as the child's
// limits would.
#include "file_io/load_protocol.hpp"
#include "file_io/webp_decoder.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

using namespace fracenhance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!io::is_webp(data, size))
        return 0;
    for (const int depth : {8, 16})
        for (const std::uint64_t file_size : {std::uint64_t{size}, std::uint64_t{0}}) {
            const int fd = ::memfd_create("webp", MFD_CLOEXEC);
            if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0)
                std::abort();
            io::GreyImage image;
            const int status = io::decode_webp(
                fd, file_size, depth,
                [](std::int32_t w, std::int32_t h) {
                    return std::int64_t{w} * h <= (std::int64_t{1} << 22) ? io::kDecoded : io::kTooManyPixels;
                },
                image);
            ::close(fd);
            if (status == io::kDecoded || status == io::kDecodedFirstPage) {
                const auto n = static_cast<std::size_t>(std::int64_t{image.width} * image.height);
                if ((depth == 8 ? image.bytes.size() : image.words.size()) != n)
                    std::abort();
            }
        }
    return 0;
}
