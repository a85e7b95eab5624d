// Writing the result PNG without ever leaving a partial file behind.
#pragma once

#include "file_io/atomic_replace.hpp"

#include <fracenhance/image.hpp>

#include <cstdint>
#include <string>

namespace fracenhance::io {

// The PNG of a one-channel width x height image, encoded exactly as
// stbi_write_png encodes it (default settings, row stride = width).
// False when the encoder fails.
bool encode_grey_png(const BytePlane& pixels, std::int32_t width, std::int32_t height,
                     std::string& encoded);

// Writes the PNG as encode_grey_png encodes it to the file name, through
// replace_file: the old file or the whole new one, never a part.
bool write_png_file(const std::string& name, const BytePlane& pixels, std::int32_t width,
                    std::int32_t height, LinkAtName links = LinkAtName::Follow);

// Writes the same PNG to an open descriptor (standard output), all of it
// or false.
bool write_png_stream(int fd, const BytePlane& pixels, std::int32_t width, std::int32_t height);

} // namespace fracenhance::io
