#include "file_io/atomic_replace.hpp"

#include "file_io/interrupt_cleanup.hpp"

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

// What the written file must end up with: its mode, and the owner of the
// file it replaces when that is another user's. False when what is called
// name may not be replaced by this user (fopen for writing would have
// refused it too). A symbolic link is itself replaced, as a new file: its
// target is never written. A replaced file keeps its permission bits, never
// a setuid, setgid or sticky bit.
struct TargetFile {
    mode_t mode = 0;
    bool keep_owner = false;
    uid_t owner = 0;
    gid_t group = 0;
};

bool target_file(const std::string& name, TargetFile& target)
{
    mode_t& mode = target.mode;
    struct stat existing {};
    if (::lstat(name.c_str(), &existing) != 0) {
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
    mode = existing.st_mode & 0777;
    // Only root can give a file away: when it replaces another user's
    // file, that user keeps it, as when root edits a file in place.
    target.keep_owner =
        ::geteuid() == 0 && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid());
    target.owner = existing.st_uid;
    target.group = existing.st_gid;
    return true;
}

} // namespace

bool replace_file(const std::string& name, const std::function<bool(int fd)>& write_contents)
{
    TargetFile target;
    if (!target_file(name, target))
        return false;

    // In the directory of the name itself, so that the rename replaces that
    // name and cannot cross file systems.
    const std::size_t slash = name.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    const std::string pattern = dir + ".fracenhance-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    // Where the caller set up no cleanup (a library user), a signal still
    // removes the temporary file while it exists.
    const CleanupWhileWriting cleanup;
    int fd = -1;
    int slot = -1;
    {
        const InterruptsHeld held;
        fd = ::mkstemp(temp.data());
        if (fd >= 0)
            slot = note_temporary_file(temp.data());
    }
    if (fd < 0)
        return false;

    // mkstemp's 0600 stays until the file is complete: a partial file left
    // by SIGKILL is readable by its owner alone.
    bool ok = (!target.keep_owner || ::fchown(fd, target.owner, target.group) == 0) && write_contents(fd) &&
              ::fsync(fd) == 0 && ::fchmod(fd, target.mode) == 0;
    int error = ok ? 0 : errno;
    ok = (::close(fd) == 0) && ok;
    error = error != 0 || ok ? error : errno;
    const InterruptsHeld held;
    ok = ok && std::rename(temp.data(), name.c_str()) == 0;
    if (!ok) {
        error = error != 0 ? error : errno;
        ::unlink(temp.data());
    }
    forget_temporary_file(slot);
    if (!ok)
        errno = error;
    return ok;
}

} // namespace fracenhance::io
