// PNG input row by row through libpng, for the banded decoder child: the
// grey values stb_image gives for the same file (stbi_load with one
// channel, or stbi_load_16 for 16-bit files at depth 16), each row turned
// into grey as it is decoded. Chunk CRCs and the zlib checksum are not
// checked, as stb_image does not check them; a file libpng refuses is left
// to stb_image.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fracenhance::io {

// Whether the file's first bytes are the PNG signature.
bool is_png(const unsigned char* head, std::size_t size);

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    int fd = -1;
    int depth = 8;
    std::uint32_t width = 0, height = 0;
    int bits = 8, colour = 0, channels = 1;
    bool interlaced = false;
    int palette_size = 0;
    std::uint8_t palette[256][3] = {};
    std::vector<unsigned char> row;
    PngReader() = default;
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    ~PngReader();
};

// Reads the header of the PNG on fd (positioned at its start; it stays the
// caller's) for depth 8 or 16. A DecoderExit status (load_protocol.hpp).
int open_png(int fd, int depth, PngReader& reader);

// The next `count` rows, grey at the reader's depth (bytes, or native
// 16-bit words), into out with a stride of `stride` samples. Not for
// interlaced files. A DecoderExit status.
int read_png_rows(PngReader& reader, std::uint32_t count, void* out, std::size_t stride);

// After the last row: the rest of the file up to its end chunk. A
// DecoderExit status.
int finish_png(PngReader& reader);

} // namespace fracenhance::io
