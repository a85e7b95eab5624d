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
bool target_mode(const std::string& name, LinkAtName links, mode_t& mode)
{
    struct stat existing {};
    const int found = links == LinkAtName::Follow ? ::stat(name.c_str(), &existing)
                                                  : ::lstat(name.c_str(), &existing);
    if (found != 0) {
        mode = new_file_mode();
        return errno == ENOENT;
    }
    if (S_ISLNK(existing.st_mode)) {
        // The link itself is replaced; the new file is made like a new one.
        mode = new_file_mode();
        return true;
    }
    if (!S_ISREG(existing.st_mode)) {
        errno = S_ISDIR(existing.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (::access(name.c_str(), W_OK) != 0)
        return false;
    mode = existing.st_mode & 07777;
    return true;
}

} // namespace

bool replace_file(const std::string& name, const std::function<bool(int fd)>& write_contents,
                  LinkAtName links)
{
    const std::string target = links == LinkAtName::Follow ? replaced_path(name) : name;
    mode_t mode = 0;
    if (!target_mode(target, links, mode))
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
    int error = ok ? 0 : errno;
    ok = (::close(fd) == 0) && ok;
    error = error != 0 || ok ? error : errno;
    ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        error = error != 0 ? error : errno;
        ::unlink(temp.c_str());
        errno = error;
    }
    return ok;
}

} // namespace fracenhance::io
