#include "file_io/png_file_writer.hpp"

#include "file_io/atomic_replace.hpp"
#include "file_io/write_all.hpp"

#include <stb_image_write.h>

#include <cstddef>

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

} // namespace

bool encode_grey_png(const BytePlane& pixels, std::int32_t width, std::int32_t height,
                     std::string& encoded)
{
    encoded.clear();
    return stbi_write_png_to_func(append_to_string, &encoded, width, height, 1, pixels.data(), width) != 0;
}

bool write_png_stream(int fd, const BytePlane& pixels, std::int32_t width, std::int32_t height)
{
    FileSink sink{fd, true};
    return stbi_write_png_to_func(append_to_file, &sink, width, height, 1, pixels.data(), width) != 0 && sink.ok;
}

bool write_png_file(const std::string& name, const BytePlane& pixels, std::int32_t width,
                    std::int32_t height, LinkAtName links)
{
    return replace_file(
        name, [&](int fd) { return write_png_stream(fd, pixels, width, height); }, links);
}

} // namespace fracenhance::io
