#include "file_io/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fracenhance::io {

namespace {

mode_t new_file_mode()
{
    // umask can only be read by setting it; it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// The file a write to name must replace: name itself, or where it leads
// when it is a symbolic link, as writing through fopen would.
std::string replaced_path(const std::string& name)
{
    struct stat link {};
    if (::lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return name;
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (!resolved)
        return name;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

// The mode the written file must end up with, or false when an existing
// file of that name may not be replaced by this user (fopen for writing
// would have refused it too).
bool target_mode(const std::string& name, mode_t& mode)
{
    struct stat existing {};
    if (::stat(name.c_str(), &existing) != 0) {
        mode = new_file_mode();
        return errno == ENOENT;
    }
    if (!S_ISREG(existing.st_mode) || ::access(name.c_str(), W_OK) != 0)
        return false;
    mode = existing.st_mode & 07777;
    return true;
}

} // namespace

bool replace_file(const std::string& name, const std::function<bool(int fd)>& write_contents)
{
    const std::string target = replaced_path(name);
    mode_t mode = 0;
    if (!target_mode(target, mode))
        return false;

    // Same directory as the target, so the rename cannot cross file systems.
    const std::size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string temp = dir + ".fracenhance-XXXXXX";
    std::vector<char> temp_path(temp.begin(), temp.end());
    temp_path.push_back('\0');
    const int fd = ::mkstemp(temp_path.data());
    if (fd < 0)
        return false;
    temp.assign(temp_path.data());

    bool ok = ::fchmod(fd, mode) == 0 && write_contents(fd) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace fracenhance::io
