#include "file_io/tiff_decoder.hpp"

#include "file_io/load_protocol.hpp"
#include "resource_limits/resource_limits.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace fracenhance::io {

namespace {

// The grey of a colour, as stb_image computes it at any depth.
std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return (r * 77 + g * 150 + b * 29) >> 8;
}

// Samples per pixel that the direct reader takes: grey or colour with a few
// extra samples (alpha, masks). A page claiming more is not a photograph or
// scan of a known kind, and reading it whole would need that many times the
// image's memory.
constexpr std::uint16_t kMaxDirectSamples = 8;

// The largest tile the reader holds, in pixels: a tile may extend past a
// small image, but not without bound.
std::uint64_t largest_tile(std::uint64_t width, std::uint64_t height)
{
    return std::max<std::uint64_t>(4 * width * height, std::uint64_t{1} << 20);
}

// The page's layout, from its tags.
struct Layout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
};

// Every sample of the page, planes interleaved, in T (8- or 16-bit).
template <class T>
bool read_samples(TIFF* tif, const Layout& page, std::vector<T>& out)
{
    const std::size_t w = page.width, h = page.height, spp = page.samples;
    const bool separate = page.planar == PLANARCONFIG_SEPARATE && spp > 1;
    const std::size_t per_pixel = separate ? 1 : spp; // samples per pixel in one plane's block
    out.resize(w * h * spp);
    const auto place = [&](const T* block, std::size_t block_width, std::size_t rows, std::size_t columns,
                           std::size_t top, std::size_t left, std::size_t plane) {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < columns; ++c) {
                const T* from = block + (r * block_width + c) * per_pixel;
                T* to = out.data() + ((top + r) * w + left + c) * spp + plane;
                for (std::size_t k = 0; k < per_pixel; ++k)
                    to[k] = from[k];
            }
    };
    const std::size_t planes = separate ? spp : 1;
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 ||
            th == 0 || std::uint64_t{tw} * th > largest_tile(w, h) ||
            static_cast<std::uint64_t>(TIFFTileSize64(tif)) != std::uint64_t{tw} * th * per_pixel * sizeof(T))
            return false;
        std::vector<T> tile(std::size_t{tw} * th * per_pixel);
        for (std::size_t p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < page.height; y += th)
                for (std::uint32_t x = 0; x < page.width; x += tw) {
                    const tmsize_t size = static_cast<tmsize_t>(tile.size() * sizeof(T));
                    if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(p)),
                                            tile.data(), size) != size)
                        return false;
                    place(tile.data(), tw, std::min<std::size_t>(th, h - y), std::min<std::size_t>(tw, w - x), y, x, p);
                }
        return true;
    }
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::max<std::uint32_t>(1, std::min(rows_per_strip, page.height));
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != w * per_pixel * sizeof(T))
        return false;
    std::vector<T> strip(w * rows_per_strip * per_pixel);
    for (std::size_t p = 0; p < planes; ++p)
        for (std::uint32_t y = 0; y < page.height; y += rows_per_strip) {
            const std::size_t rows = std::min<std::size_t>(rows_per_strip, h - y);
            const auto size = static_cast<tmsize_t>(rows * w * per_pixel * sizeof(T));
            if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, static_cast<std::uint16_t>(p)), strip.data(),
                                     size) != size)
                return false;
            place(strip.data(), w, rows, w, y, 0, p);
        }
    return true;
}

// Stores grey value v of a file with bits per sample into pixel i: at 8
// bits the high byte of 16-bit values, as stb_image reduces a 16-bit PNG;
// at 16 bits every value as it is.
void store(GreyImage& image, std::size_t i, std::uint32_t v, int bits)
{
    if (image.depth == 16)
        image.words[i] = static_cast<std::uint16_t>(v);
    else
        image.bytes[i] = static_cast<std::uint8_t>(bits == 16 ? v >> 8 : v);
}

template <class T>
int decode_direct(TIFF* tif, const Layout& page, GreyImage& image)
{
    std::vector<T> samples;
    if (!read_samples(tif, page, samples))
        return kCorruptData;
    const std::size_t n = std::size_t{page.width} * page.height, spp = page.samples;
    const std::uint32_t top = (std::uint32_t{1} << page.bits) - 1;
    if (page.photometric == PHOTOMETRIC_PALETTE) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
            return kCorruptData;
        // Colour maps hold 16-bit values; a few writers put 8-bit ones
        // there, which libtiff's own reader recognises the same way.
        const std::size_t entries = std::size_t{1} << page.bits;
        const bool eight_bit = std::all_of(red, red + entries, [](std::uint16_t v) { return v < 256; }) &&
                               std::all_of(green, green + entries, [](std::uint16_t v) { return v < 256; }) &&
                               std::all_of(blue, blue + entries, [](std::uint16_t v) { return v < 256; });
        const int shift = eight_bit ? 0 : 8;
        for (std::size_t i = 0; i < n; ++i) {
            const T index = samples[i * spp];
            store(image, i, luma(red[index] >> shift, green[index] >> shift, blue[index] >> shift), 8);
        }
        return kDecoded;
    }
    const bool colour = page.photometric == PHOTOMETRIC_RGB;
    for (std::size_t i = 0; i < n; ++i) {
        const T* s = samples.data() + i * spp;
        std::uint32_t v = colour ? luma(s[0], s[1], s[2]) : s[0];
        if (page.photometric == PHOTOMETRIC_MINISWHITE)
            v = top - v;
        store(image, i, v, page.bits);
    }
    return kDecoded;
}

// Any other page libtiff can render: its 8-bit RGBA reader, then luma.
int decode_through_rgba(TIFF* tif, const Layout& page, GreyImage& image)
{
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message))
        return kUnsupportedKind;
    const std::size_t n = std::size_t{page.width} * page.height;
    std::vector<std::uint32_t> raster(n);
    if (!TIFFReadRGBAImageOriented(tif, page.width, page.height, raster.data(), ORIENTATION_TOPLEFT, 1))
        return kCorruptData;
    for (std::size_t i = 0; i < n; ++i)
        store(image, i, luma(TIFFGetR(raster[i]), TIFFGetG(raster[i]), TIFFGetB(raster[i])), 8);
    return kDecoded;
}

int decode_page(TIFF* tif, const Layout& page, GreyImage& image)
{
    if (page.format != SAMPLEFORMAT_UINT && page.format != SAMPLEFORMAT_VOID)
        return kUnsupportedKind; // floating point, signed or complex samples
    if (page.samples > kMaxDirectSamples)
        return kUnsupportedKind; // multispectral stacks and the like
    const bool whole_bytes = page.bits == 8 || page.bits == 16;
    const bool grey = (page.photometric == PHOTOMETRIC_MINISBLACK || page.photometric == PHOTOMETRIC_MINISWHITE);
    const bool rgb = page.photometric == PHOTOMETRIC_RGB && page.samples >= 3;
    const bool palette = page.photometric == PHOTOMETRIC_PALETTE && page.bits == 8;
    if (whole_bytes && (grey || rgb || palette))
        return page.bits == 8 ? decode_direct<std::uint8_t>(tif, page, image)
                              : decode_direct<std::uint16_t>(tif, page, image);
    if (page.bits > 16)
        return kUnsupportedKind;
    return decode_through_rgba(tif, page, image);
}

// libtiff's messages, kept from standard error (which the decoder may not
// write); one of them names a page whose samples have several formats.
struct Messages {
    bool mixed_samples = false;
};

int note_error(TIFF*, void* user, const char*, const char* format, va_list)
{
    if (std::strstr(format, "different values per sample"))
        static_cast<Messages*>(user)->mixed_samples = true;
    return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

} // namespace

bool is_tiff(const unsigned char* head, std::size_t size)
{
    return size >= 4 && ((std::memcmp(head, "II", 2) == 0 && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                         (std::memcmp(head, "MM", 2) == 0 && head[2] == 0 && (head[3] == 42 || head[3] == 43)));
}

int decode_tiff(int fd, int depth, const ClaimSize& claim, GreyImage& image)
{
    Messages messages;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return kOutOfMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(options, note_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, nullptr);
    // "m": read through the descriptor rather than mapping the file.
    TIFF* tif = TIFFFdOpenExt(fd, "input", "rm", options);
    TIFFOpenOptionsFree(options);
    if (!tif)
        return messages.mixed_samples ? kUnsupportedKind : kCorruptData;
    // Frees libtiff's state but leaves fd open: it belongs to the caller.
    const std::unique_ptr<TIFF, void (*)(TIFF*)> owned(tif, TIFFCleanup);
    Layout page;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height))
        return kCorruptData;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &page.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &page.planar);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric))
        page.photometric = page.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (page.width == 0 || page.height == 0 || page.width > 0x7fffffffu || page.height > 0x7fffffffu ||
        page.samples == 0)
        return kCorruptData;
    // At most libtiff's 8-bit RGBA copy of the page beside the result.
    const std::uint64_t pixels = std::uint64_t{page.width} * page.height;
    const std::uint64_t peak = limits::kDecoderBaseBytes + (4 + (depth == 16 ? 2 : 1)) * pixels;
    const int claimed =
        claim(static_cast<std::int32_t>(page.width), static_cast<std::int32_t>(page.height), peak);
    if (claimed != kDecoded)
        return claimed;

    image.width = static_cast<std::int32_t>(page.width);
    image.height = static_cast<std::int32_t>(page.height);
    image.depth = depth;
    int status = kCorruptData;
    try {
        const std::size_t n = std::size_t{page.width} * page.height;
        if (depth == 16)
            image.words.resize(n);
        else
            image.bytes.resize(n);
        status = decode_page(tif, page, image);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const std::length_error&) {
        return kOutOfMemory;
    }
    if (status == kDecoded && TIFFNumberOfDirectories(tif) > 1)
        status = kDecodedFirstPage;
    return status;
}

} // namespace fracenhance::io
