#include "file_io/png_file_writer.hpp"

#include "file_io/write_all.hpp"

#include <stb_image_write.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fracenhance::io {

namespace {

void append_to_string(void* context, void* data, int size)
{
    if (size > 0)
        static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                   static_cast<std::size_t>(size));
}

struct FileSink {
    int fd;
    bool ok;
};

// The encoder hands over the whole PNG in one call; a short or failed
// write marks the sink, and the file is then discarded.
void append_to_file(void* context, void* data, int size)
{
    auto* sink = static_cast<FileSink*>(context);
    sink->ok = sink->ok && write_all(sink->fd, data, static_cast<std::size_t>(size > 0 ? size : 0));
}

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

bool encode_grey_png(const BytePlane& pixels, std::int32_t width, std::int32_t height,
                     std::string& encoded)
{
    encoded.clear();
    return stbi_write_png_to_func(append_to_string, &encoded, width, height, 1, pixels.data(), width) != 0;
}

bool write_png_file(const std::string& name, const BytePlane& pixels, std::int32_t width,
                    std::int32_t height)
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

    FileSink sink{fd, ::fchmod(fd, mode) == 0};
    const bool encoded =
        sink.ok && stbi_write_png_to_func(append_to_file, &sink, width, height, 1, pixels.data(), width) != 0;
    bool ok = encoded && sink.ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace fracenhance::io
