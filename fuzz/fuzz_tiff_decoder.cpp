// The TIFF reader's own code over whatever libtiff makes of the bytes: the
// layout checks, the tile and strip placement, the grey rules, at both
// depths. Runs in process, without the decoder child's limits; a claim of
// more than a few megapixels is refused as the child's limits would.
#include "file_io/load_protocol.hpp"
#include "file_io/tiff_decoder.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>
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
        // The banded children's reads: the right half of the tile columns
        // of every row of blocks, as the second of two children reads them.
        io::TiffReader reader;
        if (::lseek(fd, 0, SEEK_SET) == 0 && io::open_tiff(fd, depth, reader, reason) == io::kDecoded &&
            reader.method != io::TiffMethod::Whole && std::uint64_t{reader.width} * reader.height <= (1u << 22)) {
            const std::uint32_t columns = (reader.width - 1) / reader.block_width + 1;
            const std::uint32_t x0 = reader.tiled ? std::min(reader.width, columns / 2 * reader.block_width) : 0;
            std::vector<unsigned char> rows(std::size_t{reader.width - x0} * reader.block_height * (depth / 8) + 1);
            for (std::uint32_t row = 0; row < io::tiff_block_rows(reader) && x0 < reader.width; ++row)
                if (io::read_tiff_rows(reader, row, x0, reader.width, rows.data(), reader.width - x0) != io::kDecoded)
                    break;
        }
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
