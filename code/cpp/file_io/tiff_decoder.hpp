// TIFF input through libtiff, for the decoder child: the first page reduced
// to grey by the rule stb_image applies to a PNG of the same colours and
// depth, so a TIFF and a PNG of one picture load alike.
//
// The page is read block by block (a strip, a row of tiles, or one row of a
// large strip), each block turned into grey as it arrives, so memory is
// touched only as rows decode: a file that fails part-way costs what
// decoded before it failed, whatever size it claims.
#pragma once

#include "file_io/image_source.hpp"
#include "file_io/load_protocol.hpp"

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fracenhance::io {

// Whether the file's first bytes are a TIFF (or BigTIFF) signature.
bool is_tiff(const unsigned char* head, std::size_t size);

// How the page's samples become grey.
enum class TiffMethod {
    Direct,  // 8- or 16-bit grey, RGB or 8-bit palette, read as stored
    Packed,  // 1-, 2- or 4-bit grey or palette
    Rgba,    // anything else libtiff renders, block by block through its RGBA reader
    Whole,   // the same, for a page libtiff must orient as a whole
};

// The first page of a TIFF open for reading grey rows.
struct TiffReader {
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif{nullptr, TIFFCleanup};
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK;
    int depth = 8;
    TiffMethod method = TiffMethod::Direct;
    bool tiled = false;
    bool scanlines = false; // a large strip read one row at a time
    // The block: a tile, or the full width and the rows of a strip (one
    // row when reading scanlines).
    std::uint32_t block_width = 0, block_height = 0;
    bool more_pages = false;
    // The colour map as 8-bit values (palette pages).
    std::vector<std::uint8_t> red, green, blue;
    std::vector<unsigned char> scratch, plane_scratch;
    std::vector<std::uint32_t> raster;
};

// Opens the first page of the TIFF on fd (which stays the caller's) at
// depth 8 or 16. Returns a DecoderExit status (load_protocol.hpp); for a
// page of a kind not read here, kUnsupportedKind with reason saying which.
// A size that the file's bytes could not encode by the page's compression
// is kCorruptData.
int open_tiff(int fd, int depth, TiffReader& reader, std::string& reason);

// Rows of blocks down the page.
std::uint32_t tiff_block_rows(const TiffReader& reader);

// The grey samples of block row `row` (image rows row * block_height on,
// up to the page's end), columns [x0, x1) (multiples of block_width, or
// the page's width), at the reader's depth (bytes, or native 16-bit
// words), row by row into out with a stride of `stride` samples. A
// DecoderExit status. Block rows are read in increasing order (scanline
// reading needs it; any order works otherwise). Not for TiffMethod::Whole.
int read_tiff_rows(TiffReader& reader, std::uint32_t row, std::uint32_t x0, std::uint32_t x1, void* out,
                   std::size_t stride);

// Samples of a whole page in memory taken from the system untouched, so
// that only the rows written are ever paged in.
struct UntouchedSamples {
    void* data = nullptr;
    UntouchedSamples() = default;
    UntouchedSamples(const UntouchedSamples&) = delete;
    UntouchedSamples& operator=(const UntouchedSamples&) = delete;
    ~UntouchedSamples();
    bool allocate(std::size_t bytes);
};

// Decodes the first page of the TIFF open on fd into samples at depth 8 or
// 16, width x height as image.width, image.height. claim(width, height,
// peak) runs once the size is known, before any pixel is decoded; a status
// other than kDecoded from it stops with that status. Returns a DecoderExit
// status; reason as for open_tiff.
int decode_tiff(int fd, int depth, const ClaimSize& claim, GreyImage& image, UntouchedSamples& samples,
                std::string& reason);

} // namespace fracenhance::io
