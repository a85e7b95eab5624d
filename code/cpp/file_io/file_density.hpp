// How many pixels a file of a given size can honestly describe, by format.
//
// The decoder pads a truncated file with zeros up to the size its header
// claims, so a few bytes could otherwise demand gigabytes and minutes of
// work. Each bound is several times the densest packing a complete file of
// that format reaches, so no real image comes near it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fracenhance::io {

// Bytes of the file's start that densest_packing looks at.
constexpr std::size_t kFileHeadBytes = 92;

// The most pixels per byte of file to accept for the format the first
// bytes announce (recognised by the same signatures the decoder tests).
std::uint64_t densest_packing(const unsigned char* head, std::size_t size);

// False when the first bytes rule out every format the decoder reads (so
// that reading on cannot give an image); true for fewer than 3 bytes.
bool could_be_image(const unsigned char* head, std::size_t size);

// The most pixels per byte a complete file of the format the first bytes
// announce reaches (its densest packing itself, not the bound above); 0
// for the formats without one (GIF, Softimage PIC, TIFF).
std::uint64_t complete_file_packing(const unsigned char* head, std::size_t size);

// Whether a file of file_size bytes packing at most pixels_per_byte can
// hold an image of that many pixels. file_size 0 (a pipe, a device) is not
// judged.
bool claim_fits_file(std::int64_t pixels, std::uint64_t file_size, std::uint64_t pixels_per_byte);

} // namespace fracenhance::io
