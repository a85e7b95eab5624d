// Writing the result PNG without ever leaving a partial file behind.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>
#include <string>

namespace fracenhance::io {

// The PNG of a one-channel width x height image, encoded exactly as
// stbi_write_png encodes it (default settings, row stride = width).
// False when the encoder fails.
bool encode_grey_png(const BytePlane& pixels, std::int32_t width, std::int32_t height,
                     std::string& encoded);

// Encodes the PNG as encode_grey_png does into a temporary file next to
// name, checks every write, the sync and the close, and only then renames
// it over name (over the file a symbolic link called name leads to). On any
// failure the temporary file is removed and an existing file called name is
// left exactly as it was. A new file gets 0666 less the umask; a replaced
// file keeps its mode.
bool write_png_file(const std::string& name, const BytePlane& pixels, std::int32_t width,
                    std::int32_t height);

} // namespace fracenhance::io
