#include "file_io/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace fracenhance::io {

namespace {

// Moves all size bytes at data by move(fd, at, count), a read or write,
// going on after short transfers and EINTR.
template <class Byte, class Move>
bool move_all(int fd, Byte* data, std::size_t size, const Move& move)
{
    while (size > 0) {
        const ssize_t n = move(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool write_all(int fd, const void* data, std::size_t size)
{
    return move_all(fd, static_cast<const unsigned char*>(data), size,
                    [](int f, const unsigned char* at, std::size_t n) { return ::write(f, at, n); });
}

bool read_all(int fd, void* data, std::size_t size)
{
    return move_all(fd, static_cast<unsigned char*>(data), size,
                    [](int f, unsigned char* at, std::size_t n) { return ::read(f, at, n); });
}

} // namespace fracenhance::io
