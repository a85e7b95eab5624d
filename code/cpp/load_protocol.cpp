#include "load_protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace {

// A few seconds for opening the file and reading any header, plus one
// second per million pixels: far slower than any of the decoder's formats.
constexpr std::int64_t kCpuBaseSeconds = 2;
constexpr std::int64_t kPixelsPerCpuSecond = 1000000;
// The child may be descheduled on a busy machine; the wall bound is twice
// its CPU allowance plus a margin.
constexpr std::int64_t kWallMarginSeconds = 3;
constexpr std::int64_t kNsPerSecond = 1000000000;

bool write_all(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to size bytes, waiting no later than deadline_ns. Returns the
// count read; less than size means end of stream, timeout or error.
std::size_t read_until(int fd, unsigned char* data, std::size_t size, std::int64_t deadline_ns)
{
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t left_ns = deadline_ns - steady_now_ns();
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

bool fits_pixel_count(std::int32_t width, std::int32_t height)
{
    return width > 0 && height > 0 &&
           std::int64_t{width} * height <= std::numeric_limits<std::int32_t>::max();
}

std::int64_t decode_cpu_seconds(std::int64_t pixels)
{
    return kCpuBaseSeconds + (pixels + kPixelsPerCpuSecond - 1) / kPixelsPerCpuSecond;
}

std::int64_t decode_wall_ns(std::int64_t pixels)
{
    return (2 * decode_cpu_seconds(pixels) + kWallMarginSeconds) * kNsPerSecond;
}

std::int64_t steady_now_ns()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

bool send_claim(int fd, std::int32_t width, std::int32_t height)
{
    const std::int32_t record[2] = {width, height};
    return write_all(fd, record, sizeof record);
}

bool send_image(int fd, std::int32_t width, std::int32_t height, const unsigned char* pixels)
{
    const std::int32_t record[2] = {width, height};
    const std::size_t count = static_cast<std::size_t>(std::int64_t{width} * height);
    return write_all(fd, record, sizeof record) && write_all(fd, pixels, count);
}

bool receive_grey_image(int fd, std::int64_t started_ns, std::int32_t& width, std::int32_t& height,
                        BytePlane& pixels)
{
    pixels.clear();
    std::int32_t claim_w = 0, claim_h = 0;
    if (!read_size(fd, started_ns + decode_wall_ns(0), claim_w, claim_h))
        return false;
    const std::int64_t claimed = std::int64_t{claim_w} * claim_h;
    const std::int64_t deadline_ns = started_ns + decode_wall_ns(claimed);
    if (!read_size(fd, deadline_ns, width, height) || width != claim_w || height != claim_h)
        return false;

    // Grows by doubling from 1 MiB, so memory follows the bytes received.
    const auto total = static_cast<std::size_t>(claimed);
    while (pixels.size() < total) {
        const std::size_t at = pixels.size();
        const std::size_t step = std::min(total - at, std::max<std::size_t>(at, std::size_t{1} << 20));
        pixels.resize(at + step);
        if (read_until(fd, pixels.data() + at, step, deadline_ns) != step)
            return false;
    }
    unsigned char extra = 0;
    return read_until(fd, &extra, 1, deadline_ns) == 0 && steady_now_ns() < deadline_ns;
}
