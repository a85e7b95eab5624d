#include "run_pipeline/loader_process.hpp"

#include "resource_limits/resource_limits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What the loader sends: any number of claims (kClaimTag, int32 width,
// int32 height, uint64 peak), each answered by the tool with one byte (1:
// go on), then the reply: uint8 ok, uint8 failure, uint64 memory need and
// available, the reason, the note, and when ok int32 width, int32 height,
// the carried tags (as text, in their wire form) and the samples.
constexpr unsigned char kClaimTag = 2;

bool send_claim_on(int fd, const io::DecoderClaim& claim)
{
    unsigned char go = 0;
    return send_all(fd, &kClaimTag, 1) && send_all(fd, &claim.width, sizeof claim.width) &&
           send_all(fd, &claim.height, sizeof claim.height) &&
           send_all(fd, &claim.peak_bytes, sizeof claim.peak_bytes) && read_all(fd, &go, 1) && go == 1;
}

bool send_image(int fd, const LoadedImage& loaded)
{
    const unsigned char ok = loaded.ok ? 1 : 0;
    const auto failure = static_cast<unsigned char>(loaded.failure);
    const io::GreyImage& image = loaded.image;
    bool sent = send_all(fd, &ok, 1) && send_all(fd, &failure, 1) &&
                send_all(fd, &loaded.memory_need, sizeof loaded.memory_need) &&
                send_all(fd, &loaded.memory_available, sizeof loaded.memory_available) &&
                send_text(fd, loaded.reason) && send_text(fd, loaded.note);
    if (loaded.ok) {
        sent = sent && send_all(fd, &image.width, sizeof image.width) &&
               send_all(fd, &image.height, sizeof image.height) &&
               send_text(fd, io::encode_carried_tags(image.tags));
        sent = sent && (image.depth == 16
                            ? send_all(fd, image.words.data(), image.words.size() * sizeof(std::uint16_t))
                            : send_all(fd, image.bytes.data(), image.bytes.size()));
    }
    return sent;
}

// The other half of send_image, for a request at depth, answering each
// claim through admit. False when the stream breaks off or is malformed.
bool receive_image(int fd, int depth, const io::AdmitClaim& admit, LoadedImage& loaded)
{
    unsigned char ok = 0;
    for (;;) {
        if (!read_all(fd, &ok, 1))
            return false;
        if (ok != kClaimTag)
            break;
        io::DecoderClaim claim;
        if (!read_all(fd, &claim.width, sizeof claim.width) || !read_all(fd, &claim.height, sizeof claim.height) ||
            !read_all(fd, &claim.peak_bytes, sizeof claim.peak_bytes))
            return false;
        const unsigned char go = !admit || admit(claim) ? 1 : 0;
        if (!send_all(fd, &go, 1))
            return false;
    }
    unsigned char failure = 0;
    if (ok > 1 || !read_all(fd, &failure, 1) || failure > static_cast<unsigned char>(io::LoadFailure::Unsupported) ||
        !read_all(fd, &loaded.memory_need, sizeof loaded.memory_need) ||
        !read_all(fd, &loaded.memory_available, sizeof loaded.memory_available) ||
        !receive_text(fd, loaded.reason) || !receive_text(fd, loaded.note))
        return false;
    loaded.ok = ok == 1;
    loaded.failure = static_cast<io::LoadFailure>(failure);
    io::GreyImage& image = loaded.image;
    image.depth = depth;
    if (!loaded.ok)
        return true;
    if (!read_all(fd, &image.width, sizeof image.width) || !read_all(fd, &image.height, sizeof image.height) ||
        !limits::fits_pixel_count(image.width, image.height))
        return false;
    std::string tags;
    if (!receive_text(fd, tags) ||
        !io::decode_carried_tags(reinterpret_cast<const unsigned char*>(tags.data()), tags.size(), image.tags))
        return false;
    const std::size_t n = plane_size(image.width, image.height);
    if (depth == 16) {
        image.words.resize(n);
        return read_all(fd, image.words.data(), n * sizeof(std::uint16_t));
    }
    image.bytes.resize(n);
    return read_all(fd, image.bytes.data(), n);
}

// The loader's side: one request (a depth byte and the path) at a time
// until the socket closes; its decoders' claims go to the tool.
[[noreturn]] void serve_loads(int fd)
{
    unsigned char depth = 0;
    std::string path;
    const io::AdmitClaim admit = [fd](const io::DecoderClaim& claim) { return send_claim_on(fd, claim); };
    while (read_all(fd, &depth, 1) && receive_text(fd, path) && send_image(fd, load_input(path, depth, admit))) {
    }
    // No atexit handlers, no flushing of stdio buffers copied from the tool.
    ::_exit(0);
}

} // namespace

LoadedImage load_input(const std::string& path, int depth, const io::AdmitClaim& admit)
{
    LoadedImage loaded;
    const io::LoadResult result = io::load_image(path.c_str(), depth, loaded.image, admit);
    loaded.ok = result.ok;
    loaded.failure = result.failure;
    loaded.memory_need = result.memory_need;
    loaded.memory_available = result.memory_available;
    (loaded.ok ? loaded.note : loaded.reason) = result.detail;
    struct stat entry {};
    if (!loaded.ok && path != "-" && ::stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
        // A directory opens, and reads as no image at all.
        loaded.reason = std::strerror(EISDIR);
    } else if (result.failure == io::LoadFailure::CannotOpen && path != "-") {
        // The system's own words for why the file does not open.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            loaded.reason = std::strerror(errno);
        else
            ::close(fd);
    }
    return loaded;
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
        // Ends when the thread that made it ends: the tool's main thread.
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

LoadedImage load_through(LoaderProcess& loader, const std::string& path, int depth, const io::AdmitClaim& admit)
{
    if (loader.pid < 0)
        return load_input(path, depth, admit);
    const auto depth_byte = static_cast<unsigned char>(depth);
    LoadedImage loaded;
    if (send_all(loader.socket, &depth_byte, 1) && send_text(loader.socket, path) &&
        receive_image(loader.socket, depth, admit, loaded))
        return loaded;
    // A loader that broke off is not asked again.
    ::kill(loader.pid, SIGKILL);
    stop_loader_process(loader);
    return load_input(path, depth, admit);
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
