// The TIFF encoder of the results: grey, 8 or 16 bits, tiled 512 x 512,
// deflate with the horizontal predictor, each row of tiles compressed on
// all threads as soon as its rows have come, so that the whole image never
// sits in memory.
#pragma once

#include "file_io/tiff_tags.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct tiff TIFF;

namespace fracenhance::io {

// The side of the square tiles.
constexpr std::int32_t kTiffTile = 512;

// Whether a TIFF of that size and depth is written as a BigTIFF: when it
// could pass 4 GiB, every tile incompressible, the carried tags included.
bool needs_bigtiff(std::int32_t width, std::int32_t height, int depth, std::size_t carried_bytes);

// The bytes an encoder holds at most for an image of that width and depth:
// a row of tiles as it comes and compressed.
std::uint64_t tiff_encoder_bytes(std::int32_t width, int depth);

// Writes a width x height grey TIFF of depth 8 (one byte per sample) or 16
// (one native std::uint16_t) to fd, which must be a regular file open for
// writing and seeking; fd stays open. Rows come in pieces, top to bottom:
// begin_grey_tiff writes nothing yet, each add_grey_tiff_rows compresses
// and writes the rows of tiles its rows complete, end_grey_tiff writes the
// last row of tiles and the directory with the carried tags. The bytes
// depend on the image and the tags alone, never on the pieces or the
// thread count. Each returns false when the size cannot be an image, the
// compressor or libtiff fails, a write fails (errno then says why) or more
// rows come than the image has; after one false the rest do nothing.
struct TiffRows {
    int depth = 8;
    std::int32_t width = 0, height = 0;
    std::int32_t rows_received = 0, tile_rows_written = 0;
    std::vector<unsigned char> held; // the rows of the open row of tiles
    int fd = -1;
    int write_error = 0;
    TIFF* tif = nullptr;
    bool failed = true;
    TiffRows() = default;
    TiffRows(const TiffRows&) = delete;
    TiffRows& operator=(const TiffRows&) = delete;
    ~TiffRows();
};
bool begin_grey_tiff(TiffRows& tiff, int depth, std::int32_t width, std::int32_t height, const CarriedTags& tags,
                     int fd);
bool add_grey_tiff_rows(TiffRows& tiff, const void* samples, std::int32_t rows);
bool end_grey_tiff(TiffRows& tiff);

// The whole image at once: begin, add every row, end.
bool write_grey_tiff(int fd, const void* samples, int depth, std::int32_t width, std::int32_t height,
                     const CarriedTags& tags);

} // namespace fracenhance::io
