#include "file_io/file_density.hpp"

#include <cstring>

namespace fracenhance::io {

namespace {

bool starts_with(const unsigned char* head, std::size_t size, const char* signature, std::size_t length)
{
    return size >= length && std::memcmp(head, signature, length) == 0;
}

// Densest packing of a complete file, and the bound taken (about 8x).
struct Packing {
    std::uint64_t complete, bound;
};
constexpr Packing kPng{8448, 16384}; // deflate's ~1032:1 at 1 bit per pixel: ~8,300
constexpr Packing kJpeg{512, 4096};  // at least one bit per 8 x 8 block
constexpr Packing kBmp{8, 64};       // 1 bit per pixel, no RLE in the decoder
constexpr Packing kPsd{64, 512};     // PackBits, 128 pixels in 2 bytes
constexpr Packing kPnm{1, 8};        // binary, at least a byte per pixel
constexpr Packing kHdr{16, 256};     // per-channel RLE runs
constexpr Packing kTga{64, 512};     // RLE, 128 pixels in 2 bytes
// GIF (a frame may cover only part of its canvas), Softimage PIC (runs
// of 65,535 in 5 bytes) and WebP (a lossless image of one colour costs no
// bits per pixel) have no tight bound.
constexpr Packing kAnyFormat{0, 65536};
// TIFF's bound depends on its compression (CCITT group 4 codes a blank
// row of any width in one bit), which the TIFF reader checks itself.
constexpr Packing kTiff{0, UINT64_MAX};
constexpr Packing kNoSignature{0, 0};

// The packing of the format whose signature the first bytes carry,
// kNoSignature when they carry none.
Packing signed_packing(const unsigned char* head, std::size_t size)
{
    if (starts_with(head, size, "\x89PNG\r\n\x1a\n", 8))
        return kPng;
    if (starts_with(head, size, "\xff\xd8", 2))
        return kJpeg;
    if (starts_with(head, size, "GIF8", 4))
        return kAnyFormat;
    if (starts_with(head, size, "BM", 2))
        return kBmp;
    if (starts_with(head, size, "8BPS", 4))
        return kPsd;
    if (starts_with(head, size, "\x53\x80\xf6\x34", 4))
        return kAnyFormat;
    if (starts_with(head, size, "II*\0", 4) || starts_with(head, size, "MM\0*", 4) ||
        starts_with(head, size, "II+\0", 4) || starts_with(head, size, "MM\0+", 4))
        return kTiff;
    if (starts_with(head, size, "RIFF", 4) && size >= 12 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return kAnyFormat;
    if (starts_with(head, size, "P5", 2) || starts_with(head, size, "P6", 2))
        return kPnm;
    if (starts_with(head, size, "#?RADIANCE\n", 11) || starts_with(head, size, "#?RGBE\n", 7))
        return kHdr;
    return kNoSignature;
}

// Everything without a signature can only be TGA, which has none; its
// second byte (the colour-map type, 0 or 1) rules out every signature.
Packing packing_of(const unsigned char* head, std::size_t size)
{
    const Packing packing = signed_packing(head, size);
    return packing.bound != 0 ? packing : kTga;
}

} // namespace

std::uint64_t densest_packing(const unsigned char* head, std::size_t size)
{
    return packing_of(head, size).bound;
}

std::uint64_t complete_file_packing(const unsigned char* head, std::size_t size)
{
    return packing_of(head, size).complete;
}

bool could_be_image(const unsigned char* head, std::size_t size)
{
    if (size < 3 || signed_packing(head, size).bound != 0)
        return true;
    // A JPEG marker may follow fill bytes; a TGA has a colour-map type of 0
    // or 1 and one of the six image types the decoder reads.
    const unsigned char type = head[2];
    return head[0] == 0xff ||
           (head[1] <= 1 && (type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11));
}

bool claim_fits_file(std::int64_t pixels, std::uint64_t file_size, std::uint64_t pixels_per_byte)
{
    return file_size == 0 || static_cast<std::uint64_t>(pixels) / pixels_per_byte < file_size;
}

} // namespace fracenhance::io
