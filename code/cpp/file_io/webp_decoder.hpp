// WebP input through libwebp, for the decoder child: lossy, lossless, with
// alpha, and the first frame of an animation, reduced to grey by the rule
// stb_image applies to RGB(A) files, so that a WebP and a PNG of one
// picture load alike.
#pragma once

#include "file_io/image_source.hpp"
#include "file_io/load_protocol.hpp"

#include <cstddef>
#include <cstdint>

namespace fracenhance::io {

// Whether the file's first bytes are a WebP file: a RIFF container of
// form type WEBP.
bool is_webp(const unsigned char* head, std::size_t size);

// Decodes the WebP open on fd (file_size bytes long; 0: read to its end)
// into image at depth 8 or 16 (the 8-bit grey values widened as they are).
// The alpha channel is left out, as stb_image leaves it out of a grey
// load; an animation gives its first frame on its canvas, transparent
// black where the frame does not reach. claim(width, height, peak) runs
// once the size is known, before any pixel is decoded; a status other than
// kDecoded from it stops with that status. Returns a DecoderExit status
// (load_protocol.hpp).
int decode_webp(int fd, std::uint64_t file_size, int depth, const ClaimSize& claim, GreyImage& image);

} // namespace fracenhance::io
