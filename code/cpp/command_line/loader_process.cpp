#include "command_line/loader_process.hpp"

#include "file_io/isolated_loader.hpp"
#include "resource_limits/resource_limits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fracenhance::cli {

namespace {

// Longest path or reason the loader protocol carries.
constexpr std::uint32_t kMaxText = 1u << 20;

// Moves all size bytes through the socket, going on after short transfers
// and EINTR. A peer that is gone fails the transfer; sending to it raises
// no SIGPIPE.
bool transfer_all(int fd, unsigned char* at, std::size_t size, bool sending)
{
    while (size > 0) {
        const ssize_t n = sending ? ::send(fd, at, size, MSG_NOSIGNAL) : ::recv(fd, at, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_all(int fd, const void* data, std::size_t size)
{
    return transfer_all(fd, static_cast<unsigned char*>(const_cast<void*>(data)), size, true);
}

bool read_all(int fd, void* data, std::size_t size)
{
    return transfer_all(fd, static_cast<unsigned char*>(data), size, false);
}

bool send_text(int fd, const std::string& text)
{
    const auto length = static_cast<std::uint32_t>(text.size());
    return send_all(fd, &length, sizeof length) && send_all(fd, text.data(), text.size());
}

bool receive_text(int fd, std::string& text)
{
    std::uint32_t length = 0;
    if (!read_all(fd, &length, sizeof length) || length > kMaxText)
        return false;
    text.resize(length);
    return read_all(fd, text.data(), length);
}

// The loader's side: one request at a time until the socket closes.
// Replies: uint8 ok, the reason, and when ok int32 width, int32 height and
// the grey bytes.
[[noreturn]] void serve_loads(int fd)
{
    std::string path;
    while (receive_text(fd, path)) {
        LoadedImage image;
        const unsigned char ok = load_input(path, image) ? 1 : 0;
        bool sent = send_all(fd, &ok, 1) && send_text(fd, image.reason);
        if (ok)
            sent = sent && send_all(fd, &image.width, sizeof image.width) &&
                   send_all(fd, &image.height, sizeof image.height) &&
                   send_all(fd, image.pixels.data(), image.pixels.size());
        if (!sent)
            break;
    }
    // No atexit handlers, no flushing of stdio buffers copied from the tool.
    ::_exit(0);
}

} // namespace

bool load_input(const std::string& path, LoadedImage& image)
{
    if (io::load_grey_image(path.c_str(), image.width, image.height, image.pixels))
        return true;
    // The loader says only that it failed; whether the file opens at all
    // is the one reason known here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        image.reason = std::strerror(errno);
    } else {
        ::close(fd);
        image.reason = "not an image of a known kind, or damaged";
    }
    return false;
}

bool start_loader_process(LoaderProcess& loader)
{
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return false;
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(sockets[0]);
        ::close(sockets[1]);
        return false;
    }
    if (child == 0) {
        // Only the standard streams and its own socket: another loader's
        // socket held open here would keep that loader from ever seeing
        // the end of its requests.
        const auto own = static_cast<unsigned>(sockets[1]);
        ::close_range(3, own - 1, 0);
        ::close_range(own + 1, ~0u, 0);
        // Ends with the tool, however the tool ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        serve_loads(sockets[1]);
    }
    ::close(sockets[1]);
    loader.pid = child;
    loader.socket = sockets[0];
    return true;
}

bool load_through(LoaderProcess& loader, const std::string& path, LoadedImage& image)
{
    if (loader.pid < 0)
        return load_input(path, image);
    unsigned char ok = 0;
    const bool answered = send_text(loader.socket, path) && read_all(loader.socket, &ok, 1) &&
                          receive_text(loader.socket, image.reason);
    if (answered && !ok)
        return false;
    if (answered && read_all(loader.socket, &image.width, sizeof image.width) &&
        read_all(loader.socket, &image.height, sizeof image.height) &&
        limits::fits_pixel_count(image.width, image.height)) {
        image.pixels.resize(plane_size(image.width, image.height));
        if (read_all(loader.socket, image.pixels.data(), image.pixels.size()))
            return true;
    }
    // A loader that broke off is not asked again; this and every later
    // image load here.
    ::kill(loader.pid, SIGKILL);
    stop_loader_process(loader);
    image = LoadedImage{};
    return load_input(path, image);
}

void stop_loader_process(LoaderProcess& loader)
{
    if (loader.pid < 0)
        return;
    ::close(loader.socket);
    int status = 0;
    while (::waitpid(loader.pid, &status, 0) < 0 && errno == EINTR) {
    }
    loader = LoaderProcess{};
}

} // namespace fracenhance::cli
