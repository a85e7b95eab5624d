#include "file_io/tiff_decoder.hpp"

#include "file_io/load_protocol.hpp"
#include "resource_limits/resource_limits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace fracenhance::io {

namespace {

// The grey of a colour, as stb_image computes it at any depth.
std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return (r * 77 + g * 150 + b * 29) >> 8;
}

// Samples per pixel that the reader takes: grey or colour with a few extra
// samples (alpha, masks). A page claiming more is not a photograph or scan
// of a known kind.
constexpr std::uint16_t kMaxSamples = 8;

// The largest tile the reader holds, in pixels: a tile may extend past a
// small image, but not without bound.
std::uint64_t largest_tile(std::uint64_t width, std::uint64_t height)
{
    return std::max<std::uint64_t>(4 * width * height, std::uint64_t{1} << 20);
}

// A strip whose decoded bytes pass this is read a row at a time.
constexpr std::uint64_t kLargeStripBytes = std::uint64_t{4} << 20;

// Pixels a byte of the file can hold at most, by compression: CCITT codes a
// row that repeats the one above in a single bit, whatever its width, so
// its bound is on rows; uncompressed data holds what its bits say; every
// other codec stays below this many pixels per byte.
constexpr std::uint64_t kPixelsPerCompressedByte = 65536;

bool claim_fits_codec(std::uint16_t compression, std::uint64_t width, std::uint64_t height,
                      std::uint64_t bits_per_pixel, std::uint64_t file_size)
{
    if (file_size == 0)
        return true;
    switch (compression) {
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        return height / 8 < file_size;
    case COMPRESSION_NONE:
        // Half of it, for the rows libtiff reads past a short last strip.
        return width * height / 16 * bits_per_pixel < file_size;
    default:
        return width * height / kPixelsPerCompressedByte < file_size;
    }
}

bool known_photometric(std::uint16_t p)
{
    switch (p) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_MASK:
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
        return true;
    default:
        return false;
    }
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

const char* sample_format_reason(std::uint16_t format)
{
    switch (format) {
    case SAMPLEFORMAT_IEEEFP: return "floating-point samples";
    case SAMPLEFORMAT_INT: return "signed samples";
    default: return "complex samples";
    }
}

// The colour map as 8-bit values: maps hold 16-bit values, but a few
// writers put 8-bit ones there, which libtiff's own reader recognises the
// same way.
bool read_colour_map(TiffReader& r)
{
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(r.tif.get(), TIFFTAG_COLORMAP, &red, &green, &blue))
        return false;
    const std::size_t entries = std::size_t{1} << r.bits;
    const auto below_256 = [&](const std::uint16_t* map) {
        return std::all_of(map, map + entries, [](std::uint16_t v) { return v < 256; });
    };
    const int shift = below_256(red) && below_256(green) && below_256(blue) ? 0 : 8;
    r.red.resize(entries);
    r.green.resize(entries);
    r.blue.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        r.red[i] = static_cast<std::uint8_t>(red[i] >> shift);
        r.green[i] = static_cast<std::uint8_t>(green[i] >> shift);
        r.blue[i] = static_cast<std::uint8_t>(blue[i] >> shift);
    }
    return true;
}

bool is_grey(std::uint16_t photometric)
{
    return photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
}

// Bytes of one row of a block of `columns` pixels as stored in one plane.
std::size_t stored_row_bytes(const TiffReader& r, std::size_t columns)
{
    const std::size_t per_pixel = r.planar == PLANARCONFIG_SEPARATE ? 1 : r.samples;
    return (columns * per_pixel * r.bits + 7) / 8;
}

// The layout of the blocks, checked against what libtiff will deliver.
int lay_out_blocks(TiffReader& r)
{
    TIFF* tif = r.tif.get();
    r.tiled = TIFFIsTiled(tif) != 0;
    const bool separate = r.planar == PLANARCONFIG_SEPARATE && r.samples > 1;
    if (r.tiled) {
        std::uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 ||
            th == 0 || std::uint64_t{tw} * th > largest_tile(r.width, r.height))
            return kCorruptData;
        r.block_width = tw;
        r.block_height = th;
        if (r.method != TiffMethod::Rgba && r.method != TiffMethod::Whole &&
            TIFFTileSize64(tif) != std::uint64_t{th} * stored_row_bytes(r, tw))
            return kCorruptData;
        return kDecoded;
    }
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::max<std::uint32_t>(1, std::min(rows_per_strip, r.height));
    r.block_width = r.width;
    r.block_height = rows_per_strip;
    if (r.method == TiffMethod::Rgba || r.method == TiffMethod::Whole)
        return kDecoded;
    if (TIFFScanlineSize64(tif) != stored_row_bytes(r, r.width))
        return kCorruptData;
    if (!separate && std::uint64_t{rows_per_strip} * TIFFScanlineSize64(tif) > kLargeStripBytes) {
        r.scanlines = true;
        r.block_height = 1;
    }
    return kDecoded;
}

// Stores grey value v of a file with `bits` per sample: at 8 bits the high
// byte of 16-bit values, as stb_image reduces a 16-bit PNG; at 16 bits
// every value as it is.
inline void store(void* out, std::size_t i, std::uint32_t v, int bits, int depth)
{
    if (depth == 16)
        static_cast<std::uint16_t*>(out)[i] = static_cast<std::uint16_t>(v);
    else
        static_cast<std::uint8_t*>(out)[i] = static_cast<std::uint8_t>(bits == 16 ? v >> 8 : v);
}

// Reads the stored block at tile column `column` (0 for strips) of block
// row `row` into r.scratch, every plane's part after the other; returns
// the bytes of one plane's part, or 0 on failure.
std::size_t read_stored_block(TiffReader& r, std::uint32_t row, std::uint32_t column, std::uint32_t rows)
{
    TIFF* tif = r.tif.get();
    const bool separate = r.planar == PLANARCONFIG_SEPARATE && r.samples > 1;
    const std::size_t planes = separate ? r.samples : 1;
    const std::size_t row_bytes = stored_row_bytes(r, r.block_width);
    const std::size_t part = row_bytes * (r.tiled ? r.block_height : rows);
    r.scratch.resize(part * planes);
    for (std::size_t p = 0; p < planes; ++p) {
        unsigned char* at = r.scratch.data() + p * part;
        const auto size = static_cast<tmsize_t>(part);
        const auto plane = static_cast<std::uint16_t>(p);
        const std::uint32_t y = row * r.block_height;
        if (r.tiled) {
            if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, column * r.block_width, y, 0, plane), at, size) != size)
                return 0;
        } else if (r.scanlines) {
            if (TIFFReadScanline(tif, at, y, plane) != 1)
                return 0;
        } else if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, plane), at, size) != size) {
            return 0;
        }
    }
    return part;
}

// Converts `rows` x `columns` pixels of the stored block in r.scratch
// (rows of `row_bytes` per plane, planes `part` bytes apart) to grey.
template <class T>
void convert_direct(const TiffReader& r, std::size_t part, std::size_t row_bytes, std::uint32_t rows,
                    std::uint32_t columns, void* out, std::size_t stride)
{
    const bool separate = r.planar == PLANARCONFIG_SEPARATE && r.samples > 1;
    const std::size_t step = separate ? 1 : r.samples;        // samples from pixel to pixel
    const std::size_t plane = separate ? part / sizeof(T) : 1; // samples from sample to sample
    const std::uint32_t top = (std::uint32_t{1} << r.bits) - 1;
    const bool colour = r.photometric == PHOTOMETRIC_RGB;
    const bool palette = r.photometric == PHOTOMETRIC_PALETTE;
    const bool white = r.photometric == PHOTOMETRIC_MINISWHITE;
    for (std::uint32_t y = 0; y < rows; ++y) {
        const T* s = reinterpret_cast<const T*>(r.scratch.data() + y * row_bytes);
        const std::size_t o = y * stride;
        if (!colour && !palette && !white && step == 1 && (sizeof(T) == 1 || r.depth == 16)) {
            if (r.depth == 16)
                std::copy_n(s, columns, static_cast<std::uint16_t*>(out) + o);
            else
                std::memcpy(static_cast<std::uint8_t*>(out) + o, s, columns);
            continue;
        }
        for (std::uint32_t x = 0; x < columns; ++x) {
            const T* p = s + x * step;
            if (palette) {
                const T index = p[0];
                store(out, o + x, luma(r.red[index], r.green[index], r.blue[index]), 8, r.depth);
                continue;
            }
            std::uint32_t v = colour ? luma(p[0], p[plane], p[2 * plane]) : p[0];
            if (white)
                v = top - v;
            store(out, o + x, v, r.bits, r.depth);
        }
    }
}

// 1-, 2- or 4-bit samples, as libtiff's RGBA reader renders them: grey
// stretched onto 0..255 (inverted for white-is-zero), palette through the map.
void convert_packed(const TiffReader& r, std::size_t row_bytes, std::uint32_t rows, std::uint32_t columns,
                    void* out, std::size_t stride)
{
    const std::uint32_t range = (std::uint32_t{1} << r.bits) - 1;
    const bool palette = r.photometric == PHOTOMETRIC_PALETTE;
    const bool white = r.photometric == PHOTOMETRIC_MINISWHITE;
    for (std::uint32_t y = 0; y < rows; ++y) {
        const unsigned char* s = r.scratch.data() + y * row_bytes;
        for (std::uint32_t x = 0; x < columns; ++x) {
            const std::size_t bit = std::size_t{x} * r.bits;
            const std::uint32_t v = (s[bit / 8] >> (8 - r.bits - bit % 8)) & range;
            const std::uint32_t grey = palette ? luma(r.red[v], r.green[v], r.blue[v])
                                       : white ? (range - v) * 255 / range
                                               : v * 255 / range;
            store(out, y * stride + x, grey, 8, r.depth);
        }
    }
}

// libtiff's RGBA reader puts a block's rows bottom first.
int read_rgba_block(TiffReader& r, std::uint32_t row, std::uint32_t column, std::uint32_t rows,
                    std::uint32_t columns, void* out, std::size_t stride)
{
    TIFF* tif = r.tif.get();
    const std::uint32_t y = row * r.block_height;
    r.raster.resize(std::size_t{r.block_width} * r.block_height);
    std::uint32_t raster_rows = rows;
    if (r.tiled) {
        if (!TIFFReadRGBATileExt(tif, column * r.block_width, y, r.raster.data(), 1))
            return kCorruptData;
        raster_rows = r.block_height;
    } else if (!TIFFReadRGBAStripExt(tif, y, r.raster.data(), 1)) {
        return kCorruptData;
    }
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::uint32_t* s = r.raster.data() + std::size_t{raster_rows - 1 - i} * r.block_width;
        for (std::uint32_t x = 0; x < columns; ++x)
            store(out, i * stride + x, luma(TIFFGetR(s[x]), TIFFGetG(s[x]), TIFFGetB(s[x])), 8, r.depth);
    }
    return kDecoded;
}

int read_block(TiffReader& r, std::uint32_t row, std::uint32_t column, std::uint32_t rows, std::uint32_t columns,
               void* out, std::size_t stride)
{
    if (r.method == TiffMethod::Rgba)
        return read_rgba_block(r, row, column, rows, columns, out, stride);
    const std::size_t part = read_stored_block(r, row, column, rows);
    if (part == 0)
        return kCorruptData;
    const std::size_t row_bytes = stored_row_bytes(r, r.block_width);
    if (r.method == TiffMethod::Packed)
        convert_packed(r, row_bytes, rows, columns, out, stride);
    else if (r.bits == 8)
        convert_direct<std::uint8_t>(r, part, row_bytes, rows, columns, out, stride);
    else
        convert_direct<std::uint16_t>(r, part, row_bytes, rows, columns, out, stride);
    return kDecoded;
}

// The kind of the page, or why it is not read.
int choose_method(TiffReader& r, std::uint16_t format, std::string& reason)
{
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
        reason = sample_format_reason(format);
        return kUnsupportedKind;
    }
    if (r.bits != 1 && r.bits != 2 && r.bits != 4 && r.bits != 8 && r.bits != 16) {
        reason = "unsupported bits per sample: " + std::to_string(r.bits);
        return kUnsupportedKind;
    }
    if (r.samples > kMaxSamples) {
        reason = std::to_string(r.samples) + " samples per pixel";
        return kUnsupportedKind;
    }
    if (!known_photometric(r.photometric)) {
        reason = "unsupported photometric interpretation: " + std::to_string(r.photometric);
        return kUnsupportedKind;
    }
    if (r.photometric == PHOTOMETRIC_RGB && r.samples < 3) {
        reason = "RGB with " + std::to_string(r.samples) + " samples per pixel";
        return kUnsupportedKind;
    }
    const bool whole_bytes = r.bits == 8 || r.bits == 16;
    const bool palette = r.photometric == PHOTOMETRIC_PALETTE;
    if (whole_bytes && (is_grey(r.photometric) || r.photometric == PHOTOMETRIC_RGB || (palette && r.bits == 8))) {
        r.method = TiffMethod::Direct;
    } else if (r.bits < 8 && r.samples == 1 && (is_grey(r.photometric) || palette)) {
        r.method = TiffMethod::Packed;
    } else {
        char message[1024] = {};
        if (!TIFFRGBAImageOK(r.tif.get(), message)) {
            reason = "a kind of TIFF libtiff does not render";
            return kUnsupportedKind;
        }
        std::uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(r.tif.get(), TIFFTAG_ORIENTATION, &orientation);
        r.method = orientation == ORIENTATION_TOPLEFT ? TiffMethod::Rgba : TiffMethod::Whole;
    }
    if (palette && r.method != TiffMethod::Rgba && r.method != TiffMethod::Whole && !read_colour_map(r))
        return kCorruptData;
    return kDecoded;
}

} // namespace

bool is_tiff(const unsigned char* head, std::size_t size)
{
    return size >= 4 && ((std::memcmp(head, "II", 2) == 0 && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                         (std::memcmp(head, "MM", 2) == 0 && head[2] == 0 && (head[3] == 42 || head[3] == 43)));
}

int open_tiff(int fd, int depth, TiffReader& r, std::string& reason)
{
    Messages messages;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return kOutOfMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(options, note_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, nullptr);
    // "m": read through the descriptor rather than mapping the file. The
    // descriptor stays the caller's: TIFFCleanup frees libtiff's state only.
    r.tif.reset(TIFFFdOpenExt(fd, "input", "rm", options));
    TIFFOpenOptionsFree(options);
    if (!r.tif) {
        if (messages.mixed_samples)
            reason = "samples of different formats";
        return messages.mixed_samples ? kUnsupportedKind : kCorruptData;
    }
    TIFF* tif = r.tif.get();
    r.depth = depth;
    std::uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.height))
        return kCorruptData;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &r.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &r.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &r.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &r.photometric))
        r.photometric = r.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (r.width == 0 || r.height == 0 || r.width > 0x7fffffffu || r.height > 0x7fffffffu || r.samples == 0)
        return kCorruptData;
    struct stat info {};
    const std::uint64_t file_size =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    int status = choose_method(r, format, reason);
    if (status != kDecoded)
        return status;
    if (!claim_fits_codec(compression, r.width, r.height, std::uint64_t{r.bits} * r.samples, file_size))
        return kCorruptData;
    if ((status = lay_out_blocks(r)) != kDecoded)
        return status;
    r.more_pages = TIFFNumberOfDirectories(tif) > 1;
    return kDecoded;
}

std::uint32_t tiff_block_rows(const TiffReader& r)
{
    return (r.height - 1) / r.block_height + 1;
}

int read_tiff_rows(TiffReader& r, std::uint32_t row, std::uint32_t x0, std::uint32_t x1, void* out,
                   std::size_t stride)
{
    const std::uint32_t y = row * r.block_height;
    const std::uint32_t rows = std::min(r.block_height, r.height - y);
    const std::size_t sample = r.depth == 16 ? 2 : 1;
    try {
        for (std::uint32_t x = x0; x < x1; x += r.block_width) {
            const std::uint32_t columns = std::min({r.block_width, x1 - x, r.width - x});
            auto* at = static_cast<unsigned char*>(out) + (x - x0) * sample;
            const int status = read_block(r, row, x / r.block_width, rows, columns, at, stride);
            if (status != kDecoded)
                return status;
        }
    } catch (const std::bad_alloc&) {
        return kOutOfMemory; // an exception would abort the child, a crash to the parent
    } catch (const std::length_error&) {
        return kOutOfMemory;
    }
    return kDecoded;
}

UntouchedSamples::~UntouchedSamples()
{
    std::free(data);
}

bool UntouchedSamples::allocate(std::size_t bytes)
{
    std::free(data);
    // malloc of this size maps fresh pages that stay untouched until written.
    data = std::malloc(std::max<std::size_t>(bytes, 1));
    return data != nullptr;
}

int decode_tiff(int fd, int depth, const ClaimSize& claim, GreyImage& image, UntouchedSamples& samples,
                std::string& reason)
{
    TiffReader r;
    int status = open_tiff(fd, depth, r, reason);
    if (status != kDecoded)
        return status;
    // The result, libtiff's 8-bit RGBA copy of a page it orients as a
    // whole, and a block as stored and as libtiff reads it.
    const std::uint64_t pixels = std::uint64_t{r.width} * r.height;
    const std::uint64_t block = std::uint64_t{r.block_width} * r.block_height *
                                (2 * ((std::uint64_t{r.bits} * r.samples + 7) / 8) + 4);
    const std::uint64_t peak = limits::kDecoderBaseBytes +
                               ((depth == 16 ? 2 : 1) + (r.method == TiffMethod::Whole ? 4 : 0)) * pixels + block;
    status = claim(static_cast<std::int32_t>(r.width), static_cast<std::int32_t>(r.height), peak);
    if (status != kDecoded)
        return status;
    image.width = static_cast<std::int32_t>(r.width);
    image.height = static_cast<std::int32_t>(r.height);
    image.depth = depth;
    const std::size_t n = std::size_t{r.width} * r.height, sample = depth == 16 ? 2 : 1;
    if (!samples.allocate(n * sample))
        return kOutOfMemory;
    if (r.method == TiffMethod::Whole) {
        // The page's orientation is libtiff's to apply, over the whole page.
        UntouchedSamples raster;
        if (!raster.allocate(n * sizeof(std::uint32_t)))
            return kOutOfMemory;
        auto* rgba = static_cast<std::uint32_t*>(raster.data);
        if (!TIFFReadRGBAImageOriented(r.tif.get(), r.width, r.height, rgba, ORIENTATION_TOPLEFT, 1))
            return kCorruptData;
        for (std::size_t i = 0; i < n; ++i)
            store(samples.data, i, luma(TIFFGetR(rgba[i]), TIFFGetG(rgba[i]), TIFFGetB(rgba[i])), 8, depth);
    } else {
        const std::uint32_t block_rows = tiff_block_rows(r);
        for (std::uint32_t row = 0; row < block_rows; ++row) {
            auto* at = static_cast<unsigned char*>(samples.data) + std::size_t{row} * r.block_height * r.width * sample;
            if ((status = read_tiff_rows(r, row, 0, r.width, at, r.width)) != kDecoded)
                return status;
        }
    }
    return r.more_pages ? kDecodedFirstPage : kDecoded;
}

} // namespace fracenhance::io
