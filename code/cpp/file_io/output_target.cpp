#include "file_io/output_target.hpp"

#include "file_io/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace fracenhance::io {

namespace {

// A run of decimal digits that fits a descriptor number; -1 otherwise.
int descriptor_number(std::string_view digits)
{
    if (digits.empty() || digits.size() > 9)
        return -1;
    int fd = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        fd = fd * 10 + (c - '0');
    }
    return fd;
}

// The descriptor that a name of the system's descriptor links stands for,
// spelt any way that reaches it (relative to /dev, with "." or doubled
// slashes); -1 for every other name. These links lead to whatever the
// descriptor is, a pipe or a terminal or a file at some offset: the
// descriptor itself is written, never a file opened anew or the link
// replaced.
int named_descriptor(const std::string& name)
{
    if (name == "-")
        return STDOUT_FILENO;
    std::error_code unknown;
    const std::string path = std::filesystem::absolute(name, unknown).lexically_normal().string();
    if (unknown)
        return -1;
    if (path == "/dev/stdin")
        return STDIN_FILENO;
    if (path == "/dev/stdout")
        return STDOUT_FILENO;
    if (path == "/dev/stderr")
        return STDERR_FILENO;
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"),
                                      "/proc/" + std::to_string(::getpid()) + "/fd/"})
        if (path.compare(0, prefix.size(), prefix) == 0)
            return descriptor_number(std::string_view(path).substr(prefix.size()));
    return -1;
}

std::string directory_of(const std::string& name)
{
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Whether a directory belongs to the file systems of /dev, /proc or /sys,
// whose entries are the system's own: devices, descriptor links, kernel
// settings. A file system mounted below them (/dev/shm) is not theirs.
bool on_system_file_system(const struct stat& directory)
{
    for (const char* root : {"/dev", "/proc", "/sys"}) {
        struct stat system {};
        if (::stat(root, &system) == 0 && system.st_dev == directory.st_dev)
            return true;
    }
    return false;
}

bool refuse(std::string& reason, const std::string& why)
{
    reason = why;
    return false;
}

bool refuse_errno(std::string& reason, int error)
{
    return refuse(reason, std::strerror(error));
}

} // namespace

OutputTarget replaced_file(const std::string& name)
{
    return {OutputKind::Replace, name, -1};
}

bool resolve_output(const std::string& name, unsigned closed_at_start, OutputTarget& target, std::string& reason)
{
    target = replaced_file(name);
    reason.clear();
    const int fd = named_descriptor(name);
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        const bool placeholder = fd <= STDERR_FILENO && ((closed_at_start >> fd) & 1u) != 0;
        if (flags == -1 || placeholder || (flags & O_ACCMODE) == O_RDONLY)
            return refuse_errno(reason, EBADF);
        target.kind = OutputKind::Descriptor;
        target.fd = fd;
        return true;
    }

    struct stat entry {};
    bool exists = ::lstat(name.c_str(), &entry) == 0;
    if (!exists && errno != ENOENT)
        return refuse_errno(reason, errno);
    const std::string dir = directory_of(name);
    struct stat directory {};
    if (::stat(dir.c_str(), &directory) != 0)
        return refuse_errno(reason, errno);
    if (!S_ISDIR(directory.st_mode))
        return refuse_errno(reason, ENOTDIR);
    const bool system = on_system_file_system(directory);
    if (exists && system && S_ISLNK(entry.st_mode) && ::stat(name.c_str(), &entry) != 0)
        return refuse_errno(reason, errno);

    if (exists && (S_ISCHR(entry.st_mode) || S_ISFIFO(entry.st_mode))) {
        target.kind = OutputKind::Device;
        return true;
    }
    if (exists && (S_ISDIR(entry.st_mode) || S_ISBLK(entry.st_mode) || S_ISSOCK(entry.st_mode)))
        return refuse(reason, "not a regular file");
    if (system)
        return refuse(reason, "on /dev, /proc or /sys, where no file is written");
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return refuse_errno(reason, errno);
    if (exists && S_ISREG(entry.st_mode) && ::access(name.c_str(), W_OK) != 0)
        return refuse_errno(reason, errno);
    return true;
}

bool write_output(const OutputTarget& target, const std::function<bool(int fd)>& write_contents)
{
    switch (target.kind) {
    case OutputKind::Descriptor:
        return write_contents(target.fd);
    case OutputKind::Device: {
        const int fd = ::open(target.name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return false;
        const bool ok = write_contents(fd);
        const int error = errno;
        const bool closed = ::close(fd) == 0;
        errno = ok ? errno : error;
        return ok && closed;
    }
    case OutputKind::Replace:
        break;
    }
    return replace_file(target.name, write_contents);
}

} // namespace fracenhance::io
