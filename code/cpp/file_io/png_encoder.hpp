// The PNG encoder of the results: grey, 8 or 16 bits, rows filtered and
// deflated in strips on all threads, joined into one zlib stream and handed
// to the sink strip by strip, so the whole file never sits in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fracenhance::io {

// Receives the file's bytes in order; false stops the encoder.
using PngSink = std::function<bool(const unsigned char* data, std::size_t size)>;

// Encodes a width x height grey image of depth 8 (samples: one byte per
// pixel) or 16 (one native std::uint16_t per pixel), rows top to bottom
// without padding. The bytes depend on the image alone, never on the
// thread count. False when the size cannot be a PNG (width or height not
// above 0), the compressor fails or the sink refuses.
bool stream_grey_png(const void* samples, int depth, std::int32_t width, std::int32_t height,
                     const PngSink& sink);

} // namespace fracenhance::io
