// Writing the result PNG: to a file without ever leaving a partial file
// behind, or to a stream such as standard output.
#pragma once

#include "file_io/atomic_replace.hpp"

#include <fracenhance/image.hpp>

#include <cstdint>
#include <string>

namespace fracenhance::io {

// The PNG of a one-channel width x height image (8-bit grey), as
// write_png_file writes it. False when the encoder fails.
bool encode_grey_png(const BytePlane& pixels, std::int32_t width, std::int32_t height,
                     std::string& encoded);

// Writes the PNG of the pixels (8-bit grey from bytes, 16-bit grey from
// words) to the file name through replace_file: the old file or the whole
// new one, never a part. The file is written strip by strip as the
// encoder's threads finish them.
bool write_png_file(const std::string& name, const BytePlane& pixels, std::int32_t width,
                    std::int32_t height);
bool write_png_file(const std::string& name, const WordPlane& pixels, std::int32_t width,
                    std::int32_t height);

// The same PNG written to an open descriptor (standard output), which stays
// open: all of it or false, in which case what reached fd is a truncated
// file.
bool write_png_stream(int fd, const BytePlane& pixels, std::int32_t width, std::int32_t height);
bool write_png_stream(int fd, const WordPlane& pixels, std::int32_t width, std::int32_t height);

} // namespace fracenhance::io
