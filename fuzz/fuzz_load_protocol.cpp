// The parent's side of the loader protocol: whatever a decoder child sends,
// the parent either accepts an image consistent with the records or
// refuses, without reading past its buffers or allocating for a false claim.
#include "file_io/load_protocol.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "resource_limits/resource_limits.hpp"

using namespace fracenhance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = ::memfd_create("protocol", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    ::lseek(fd, 0, SEEK_SET);

    // No child to copy from: the samples are asked for, and read from the
    // input, as from a child whose memory the kernel will not let us read.
    int reply[2];
    if (!io::open_reply_channel(reply))
        std::abort();
    std::int32_t width = 0, height = 0;
    BytePlane pixels;
    io::Receipt receipt{limits::monotonic_ns(), {}};
    const bool ok = io::receive_grey_image(fd, reply[0], 0, receipt, width, height, pixels);
    ::close(fd);
    ::close(reply[1]);
    if (ok) {
        // Accepted: exactly claim (size and any peak), image record of the
        // same size with any address, the bytes and nothing after them.
        const auto count = static_cast<std::size_t>(std::int64_t{width} * height);
        if (!limits::fits_pixel_count(width, height) || pixels.size() != count || size != 32 + count ||
            std::memcmp(pixels.data(), data + 32, count) != 0)
            std::abort();
    }
    return 0;
}
