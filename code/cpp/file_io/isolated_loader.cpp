#include "file_io/isolated_loader.hpp"

#include "file_io/decoder_sandbox.hpp"
#include "file_io/file_density.hpp"
#include "file_io/load_protocol.hpp"
#include "resource_limits/resource_limits.hpp"

#include <stb_image.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace fracenhance::io {

using limits::fits_pixel_count;

namespace {

// Ends the child at once: no atexit handlers, no flushing of the stdio
// buffers copied from the parent, and no sanitizer exit hooks, which would
// need calls the allow-list forbids.
[[noreturn]] void end_child(int status)
{
    ::syscall(SYS_exit_group, status);
    ::_exit(status);
}

// Runs in the forked child and never returns.
[[noreturn]] void decode_in_child(const char* path, int result_fd, std::uint64_t memory_available)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        end_child(1);
    struct stat info {};
    const int fd = ::fileno(file);
    const std::uint64_t file_size = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
                                        ? static_cast<std::uint64_t>(info.st_size)
                                        : 0;

    // The file's first bytes name its format; pread leaves the stream
    // the decoder reads untouched.
    unsigned char head[kFileHeadBytes] = {};
    const ssize_t head_size = ::pread(fd, head, sizeof head, 0);
    const std::uint64_t packing = densest_packing(head, head_size > 0 ? static_cast<std::size_t>(head_size) : 0);

    // Limits for the largest image the pixel-count rule allows first, then,
    // once the header is read, for the size it claims.
    const std::uint64_t mapped = mapped_address_space();
    if (!limit_decoder(kMaxPixels, file_size, memory_available, mapped))
        end_child(1);
    install_decoder_syscall_filter(fd, result_fd);

    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_file(file, &width, &height, &channels) || !fits_pixel_count(width, height))
        end_child(1);
    const std::int64_t claimed = std::int64_t{width} * height;
    if (!claim_fits_file(claimed, file_size, packing) ||
        !limit_decoder(claimed, file_size, memory_available, mapped) || !send_claim(result_fd, width, height))
        end_child(1);

    // stbi_load is fopen, stbi_load_from_file and fclose; the info call
    // above puts the file position back where it found it.
    unsigned char* grey = stbi_load_from_file(file, &width, &height, &channels, 1);
    if (!grey || !fits_pixel_count(width, height) || !send_image(result_fd, width, height, grey))
        end_child(1);
    end_child(0);
}

void sleep_briefly()
{
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
}

} // namespace

bool await_grey_image(pid_t child, int fd, std::int64_t started_ns, std::int32_t& width,
                      std::int32_t& height, BytePlane& pixels)
{
    bool ok = receive_grey_image(fd, started_ns, width, height, pixels);
    ::close(fd);

    // After the stream ends the child has only its exit left; give it until
    // the bound of the size it claimed.
    const std::int64_t deadline_ns =
        started_ns + limits::decode_wall_ns(ok ? std::int64_t{width} * height : 0);
    int status = 0;
    pid_t done = 0;
    while (ok && (done = ::waitpid(child, &status, WNOHANG)) == 0 && limits::monotonic_ns() < deadline_ns)
        sleep_briefly();
    if (!ok || done != child) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ok = false;
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        pixels.clear();
        pixels.shrink_to_fit();
    }
    return ok;
}

bool load_grey_image(const char* path, std::int32_t& width, std::int32_t& height, BytePlane& pixels)
{
    // With SIGCHLD ignored, as a parent may leave it, the kernel would reap
    // the child and its exit status would be lost.
    ::signal(SIGCHLD, SIG_DFL);
    const std::uint64_t memory = limits::memory_available();

    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) != 0)
        return false;
    const std::int64_t started_ns = limits::monotonic_ns();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(result_pipe[0]);
        ::close(result_pipe[1]);
        return false;
    }
    if (child == 0) {
        ::close(result_pipe[0]);
        decode_in_child(path, result_pipe[1], memory);
    }
    ::close(result_pipe[1]);
    return await_grey_image(child, result_pipe[0], started_ns, width, height, pixels);
}

} // namespace fracenhance::io
