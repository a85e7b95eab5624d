// The TIFF reader's own code over whatever libtiff makes of the bytes: the
// layout checks, the tile and strip placement, the grey rules, at both
// depths. Runs in process, without the decoder child's limits; a claim of
// more than a few megapixels is refused as the child's limits would.
#include "file_io/load_protocol.hpp"
#include "file_io/tiff_decoder.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace fracenhance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!io::is_tiff(data, size))
        return 0;
    for (const int depth : {8, 16}) {
        const int fd = ::memfd_create("tiff", MFD_CLOEXEC);
        if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0)
            std::abort();
        io::GreyImage image;
        io::UntouchedSamples samples;
        std::string reason;
        const int status = io::decode_tiff(
            fd, depth,
            [](std::int32_t w, std::int32_t h, std::uint64_t) {
                return std::int64_t{w} * h <= (std::int64_t{1} << 22) ? io::kDecoded : io::kTooManyPixels;
            },
            image, samples, reason);
        ::close(fd);
        if (status == io::kDecoded || status == io::kDecodedFirstPage) {
            // Every sample of the page was written: reading them all is
            // what the sanitizers check.
            const auto n = static_cast<std::size_t>(std::int64_t{image.width} * image.height) * (depth / 8);
            unsigned sum = 0;
            for (std::size_t i = 0; i < n; ++i)
                sum += static_cast<const unsigned char*>(samples.data)[i];
            if (!samples.data || sum == 0xffffffffu)
                std::abort();
        }
    }
    return 0;
}
