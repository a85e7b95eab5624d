#include "file_io/load_protocol.hpp"

#include "file_io/write_all.hpp"
#include "resource_limits/resource_limits.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace fracenhance::io {

using limits::decode_wall_ns;
using limits::fits_pixel_count;
using limits::monotonic_ns;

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

namespace {

bool read_size(int fd, std::int64_t deadline_ns, std::int32_t& width, std::int32_t& height)
{
    unsigned char record[8];
    if (read_until(fd, record, sizeof record, deadline_ns) != sizeof record)
        return false;
    std::memcpy(&width, record, 4);
    std::memcpy(&height, record + 4, 4);
    return fits_pixel_count(width, height);
}

// Copies size bytes at address in child's memory to data. The kernel checks
// every byte of the child's range and refuses the whole call unless this
// process may trace the child; false unless all the bytes came.
bool copy_from_child(pid_t child, std::uint64_t address, unsigned char* data, std::size_t size)
{
    if (child <= 0 || address > std::numeric_limits<std::uintptr_t>::max() - size)
        return false;
    std::size_t done = 0;
    while (done < size) {
        const iovec local{data + done, size - done};
        const iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address) + done), size - done};
        const ssize_t n = ::process_vm_readv(child, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool open_reply_channel(int fds[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

bool send_claim(int fd, int reply_fd, const DecoderClaim& claim)
{
    unsigned char record[16];
    std::memcpy(record, &claim.width, 4);
    std::memcpy(record + 4, &claim.height, 4);
    std::memcpy(record + 8, &claim.peak_bytes, 8);
    if (!write_all(fd, record, sizeof record))
        return false;
    unsigned char go = 0;
    ssize_t n = 0;
    while ((n = ::read(reply_fd, &go, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 && go == 1;
}

bool send_image(int fd, int reply_fd, std::int32_t width, std::int32_t height, const void* samples,
                std::size_t sample_bytes)
{
    unsigned char record[16];
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(samples));
    std::memcpy(record, &width, 4);
    std::memcpy(record + 4, &height, 4);
    std::memcpy(record + 8, &address, 8);
    if (!write_all(fd, record, sizeof record))
        return false;
    // The samples must stay where they are until the parent answers: the
    // end of the channel when it has copied them, one byte when it wants
    // them through the pipe.
    unsigned char ask = 0;
    ssize_t n = 0;
    while ((n = ::read(reply_fd, &ask, 1)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        return true;
    const std::size_t count = static_cast<std::size_t>(std::int64_t{width} * height);
    return n == 1 && write_all(fd, samples, count * sample_bytes);
}

namespace {

// Both records: the claim, answered through admit on reply_fd, then the
// image record, whose size must repeat the claim's, and the child's
// address of the samples. deadline_ns ends up at the wall-clock bound of
// the claimed size from the answer.
bool read_records(int fd, int reply_fd, Receipt& receipt, std::int64_t& deadline_ns, std::int32_t& width,
                  std::int32_t& height, std::uint64_t& address)
{
    DecoderClaim claim;
    deadline_ns = receipt.started_ns + decode_wall_ns(0);
    unsigned char peak[8];
    if (!read_size(fd, deadline_ns, claim.width, claim.height) ||
        read_until(fd, peak, sizeof peak, deadline_ns) != sizeof peak)
        return false;
    std::memcpy(&claim.peak_bytes, peak, 8);
    // The child waits, using no CPU, while the memory it claims is found.
    const std::int64_t asked_ns = monotonic_ns();
    const bool go = !receipt.admit || receipt.admit(claim);
    receipt.started_ns += monotonic_ns() - asked_ns;
    receipt.refused = !go;
    const unsigned char answer = 1;
    if (!go || ::send(reply_fd, &answer, 1, MSG_NOSIGNAL) != 1)
        return false;
    deadline_ns = receipt.started_ns + decode_wall_ns(std::int64_t{claim.width} * claim.height);
    unsigned char where[8];
    if (!read_size(fd, deadline_ns, width, height) || width != claim.width || height != claim.height ||
        read_until(fd, where, sizeof where, deadline_ns) != sizeof where)
        return false;
    std::memcpy(&address, where, 8);
    return true;
}

template <class Samples>
bool receive_samples(int fd, int reply_fd, pid_t child, Receipt& receipt, std::int32_t& width,
                     std::int32_t& height, Samples& pixels)
{
    pixels.clear();
    std::int64_t deadline_ns = 0;
    std::uint64_t address = 0;
    if (!read_records(fd, reply_fd, receipt, deadline_ns, width, height, address)) {
        ::close(reply_fd);
        return false;
    }

    // Taken at once: the pages are touched only as the bytes come, so
    // memory follows the bytes received, by either route. A failed or
    // short direct copy (the kernel's refusal, or an address that does not
    // hold the whole image) asks for the samples through the pipe, where
    // they overwrite whatever came.
    constexpr std::size_t sample = sizeof(typename Samples::value_type);
    const auto size = static_cast<std::size_t>(std::int64_t{width} * height) * sample;
    pixels.resize(size / sample);
    auto* data = reinterpret_cast<unsigned char*>(pixels.data());
    bool received = copy_from_child(child, address, data, size);
    if (!received) {
        const unsigned char ask = 1;
        received = ::send(reply_fd, &ask, 1, MSG_NOSIGNAL) == 1 && read_until(fd, data, size, deadline_ns) == size;
    }
    ::close(reply_fd);
    unsigned char extra = 0;
    return received && read_until(fd, &extra, 1, deadline_ns) == 0 && monotonic_ns() < deadline_ns;
}

} // namespace

bool receive_grey_image(int fd, int reply_fd, pid_t child, Receipt& receipt, std::int32_t& width,
                        std::int32_t& height, BytePlane& pixels)
{
    return receive_samples(fd, reply_fd, child, receipt, width, height, pixels);
}

bool receive_grey_image(int fd, int reply_fd, pid_t child, Receipt& receipt, std::int32_t& width,
                        std::int32_t& height, WordPlane& pixels)
{
    return receive_samples(fd, reply_fd, child, receipt, width, height, pixels);
}

} // namespace fracenhance::io
