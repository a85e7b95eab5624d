// The PNG encoder of the results: grey, 8 or 16 bits, rows filtered and
// deflated in strips on all threads, joined into one zlib stream and handed
// to the sink strip by strip, so the whole file never sits in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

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

// The same file from rows handed over in pieces as they are made, top to
// bottom: begin_grey_png writes the header, each add_grey_png_rows encodes
// the strips its rows complete (holding the rest of an open strip until
// the next piece), end_grey_png closes the file once all rows have come.
// The bytes are stream_grey_png's, whatever the pieces. Each returns false
// when the size cannot be a PNG, the compressor fails, the sink refuses or
// more rows come than the image has; after one false the rest do nothing.
using Bytes = std::vector<unsigned char>;
struct PngRows {
    int depth = 8;
    std::int32_t width = 0, height = 0, rows_per_strip = 1;
    std::int32_t rows_received = 0, strips_written = 0;
    std::int32_t held_top = 0; // the image row that held starts with
    Bytes held;
    unsigned long adler = 0; // of the filtered bytes written so far
    bool failed = true;
    bool out_of_memory = false; // why it failed, when memory ran out
    PngSink sink;
};
bool begin_grey_png(PngRows& png, int depth, std::int32_t width, std::int32_t height, PngSink sink);
bool add_grey_png_rows(PngRows& png, const void* samples, std::int32_t rows);
bool end_grey_png(PngRows& png);

} // namespace fracenhance::io
