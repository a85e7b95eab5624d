// The PNG row reader's own code over whatever libpng makes of the bytes:
// the header, each row's grey by stb_image's rules, the end chunk, at both
// depths. Runs in process, without the decoder child's limits; a claim of
// more than a few megapixels is left alone as the child's limits would.
#include "file_io/load_protocol.hpp"
#include "file_io/png_rows.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace fracenhance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!io::is_png(data, size))
        return 0;
    for (const int depth : {8, 16}) {
        const int fd = ::memfd_create("png", MFD_CLOEXEC);
        if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0)
            std::abort();
        io::PngReader reader;
        if (io::open_png(fd, depth, reader) == io::kDecoded && !reader.interlaced &&
            std::uint64_t{reader.width} * reader.height <= (1u << 22)) {
            std::vector<unsigned char> row(std::size_t{reader.width} * (depth / 8));
            bool read = true;
            for (std::uint32_t y = 0; y < reader.height && read; ++y)
                read = io::read_png_rows(reader, 1, row.data(), reader.width) == io::kDecoded;
            if (read)
                io::finish_png(reader);
        }
        ::close(fd);
    }
    return 0;
}
