/*
 * Turns grey planes into PNG bytes by giving stream_grey_png a sink that either appends to a
 * string or writes to a descriptor; the file writers run the descriptor path inside replace_file.
 */
#include "file_io/png_file_writer.hpp"

#include "file_io/png_encoder.hpp"
#include "file_io/write_all.hpp"

namespace fracenhance::io {

namespace {

bool stream_to(int fd, const void* samples, int depth, std::int32_t width, std::int32_t height)
{
    // A false from write_all stops the encoder, and the failure comes back as this result.
    return stream_grey_png(samples, depth, width, height,
                           [fd](const unsigned char* data, std::size_t size) { return write_all(fd, data, size); });
}

} // namespace

bool encode_grey_png(const BytePlane& pixels, std::int32_t width, std::int32_t height,
                     std::string& encoded)
{
    // After a failure, encoded keeps the chunks appended so far.
    encoded.clear();
    return stream_grey_png(pixels.data(), 8, width, height, [&](const unsigned char* data, std::size_t size) {
        // Strips arrive one at a time in file order, whichever thread made them, so appending
        // needs no lock.
        encoded.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
}

bool write_png_stream(int fd, const BytePlane& pixels, std::int32_t width, std::int32_t height)
{
    return stream_to(fd, pixels.data(), 8, width, height);
}

bool write_png_stream(int fd, const WordPlane& pixels, std::int32_t width, std::int32_t height)
{
    // The depth must match the plane's element type, because the samples travel on as an untyped
    // pointer.
    return stream_to(fd, pixels.data(), 16, width, height);
}

bool write_png_file(const std::string& name, const BytePlane& pixels, std::int32_t width,
                    std::int32_t height)
{
    return replace_file(name, [&](int fd) { return write_png_stream(fd, pixels, width, height); });
}

bool write_png_file(const std::string& name, const WordPlane& pixels, std::int32_t width,
                    std::int32_t height)
{
    return replace_file(name, [&](int fd) { return write_png_stream(fd, pixels, width, height); });
}

} // namespace fracenhance::io
