#include "file_io/load_protocol.hpp"

#include "file_io/write_all.hpp"
#include "resource_limits/resource_limits.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fracenhance::io {

using limits::decode_wall_ns;
using limits::fits_pixel_count;
using limits::monotonic_ns;

namespace {

// Reads up to size bytes, waiting no later than deadline_ns. Returns the
// count read; less than size means end of stream, timeout or error.
std::size_t read_until(int fd, unsigned char* data, std::size_t size, std::int64_t deadline_ns)
{
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t left_ns = deadline_ns - monotonic_ns();
        if (left_ns <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left_ns / 1000000 + 1, 60000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool read_size(int fd, std::int64_t deadline_ns, std::int32_t& width, std::int32_t& height)
{
    unsigned char record[8];
    if (read_until(fd, record, sizeof record, deadline_ns) != sizeof record)
        return false;
    std::memcpy(&width, record, 4);
    std::memcpy(&height, record + 4, 4);
    return fits_pixel_count(width, height);
}

} // namespace

bool send_claim(int fd, std::int32_t width, std::int32_t height)
{
    const std::int32_t record[2] = {width, height};
    return write_all(fd, record, sizeof record);
}

bool send_image(int fd, std::int32_t width, std::int32_t height, const unsigned char* pixels)
{
    return send_image(fd, width, height, pixels, 1);
}

bool send_image(int fd, std::int32_t width, std::int32_t height, const void* samples, std::size_t sample_bytes)
{
    const std::int32_t record[2] = {width, height};
    const std::size_t count = static_cast<std::size_t>(std::int64_t{width} * height);
    return write_all(fd, record, sizeof record) && write_all(fd, samples, count * sample_bytes);
}

namespace {

template <class Samples>
bool receive_samples(int fd, std::int64_t started_ns, std::int32_t& width, std::int32_t& height, Samples& pixels)
{
    pixels.clear();
    std::int32_t claim_w = 0, claim_h = 0;
    if (!read_size(fd, started_ns + decode_wall_ns(0), claim_w, claim_h))
        return false;
    const std::int64_t claimed = std::int64_t{claim_w} * claim_h;
    const std::int64_t deadline_ns = started_ns + decode_wall_ns(claimed);
    if (!read_size(fd, deadline_ns, width, height) || width != claim_w || height != claim_h)
        return false;

    // Taken at once: the pages are touched only as the bytes come, so
    // memory still follows the bytes received, and nothing is copied.
    constexpr std::size_t sample = sizeof(typename Samples::value_type);
    const auto total = static_cast<std::size_t>(claimed);
    pixels.resize(total);
    if (read_until(fd, reinterpret_cast<unsigned char*>(pixels.data()), total * sample, deadline_ns) !=
        total * sample)
        return false;
    unsigned char extra = 0;
    return read_until(fd, &extra, 1, deadline_ns) == 0 && monotonic_ns() < deadline_ns;
}

} // namespace

bool receive_grey_image(int fd, std::int64_t started_ns, std::int32_t& width, std::int32_t& height,
                        BytePlane& pixels)
{
    return receive_samples(fd, started_ns, width, height, pixels);
}

bool receive_grey_image(int fd, std::int64_t started_ns, std::int32_t& width, std::int32_t& height,
                        WordPlane& pixels)
{
    return receive_samples(fd, started_ns, width, height, pixels);
}

} // namespace fracenhance::io
