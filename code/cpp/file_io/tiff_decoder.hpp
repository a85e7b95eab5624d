// TIFF input through libtiff, for the decoder child: the first page reduced
// to grey by the rule stb_image applies to a PNG of the same colours and
// depth, so a TIFF and a PNG of one picture load alike.
#pragma once

#include "file_io/image_source.hpp"
#include "file_io/load_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fracenhance::io {

// Whether the file's first bytes are a TIFF (or BigTIFF) signature.
bool is_tiff(const unsigned char* head, std::size_t size);

// Decodes the first page of the TIFF open on fd into image at depth 8 or
// 16: 8- and 16-bit grey (grey + alpha: the grey), RGB and RGBA (the
// luma stb computes), palette, strips or tiles, planes interleaved or
// separate, in any compression libtiff was built with; other colour spaces
// and bit depths through libtiff's 8-bit RGBA reader. claim(width, height,
// peak) runs once the size is known, before any pixel is decoded; a status
// other than kDecoded from it stops with that status. Returns a DecoderExit
// status (load_protocol.hpp).
int decode_tiff(int fd, int depth, const ClaimSize& claim, GreyImage& image);

} // namespace fracenhance::io
