// The result PNG read back by three independent decoders (stb, Pillow on
// zlib, ImageMagick's stream on libpng): the same size, depth, colour type and
// pixels, for 8 and 16 bits, one strip and many, and the same bytes on any
// thread count.
#include "file_io/png_encoder.hpp"
#include "file_io/png_file_writer.hpp"

#include "support/scratch_files.hpp"
#include "support/test_images.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace fracenhance;
using tool_test::read_file;
using tool_test::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Standard output of a shell command; empty when it fails.
std::string run(const std::string& command)
{
    // Bytes are appended by count, not as a C string, so zero bytes in binary output survive. A
    // non-zero exit status discards whatever was read, which makes an empty string the single sign
    // of failure for callers.
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    return ::pclose(pipe) == 0 ? out : std::string();
}

// Every sample of the image big-endian, as each decoder reads it.
std::string samples_big_endian(const WordPlane& words)
{
    // Shifting takes the high byte first whatever the host's own byte order: 0x1234 becomes the
    // bytes 0x12, 0x34.
    std::string out;
    for (const std::uint16_t v : words) {
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

// Decodes with stb, and gives an empty string when the file can't be read or has more than one
// channel. stb converts between depths on request, so a match here doesn't prove the file's depth;
// depth_and_colour_type checks that separately.
std::string stb_samples(const fs::path& file, int depth)
{
    int w = 0, h = 0, c = 0;
    if (depth == 8) {
        // Zero requested channels keeps the file's own layout, so c tells whether the image really
        // is grey.
        unsigned char* p = stbi_load(file.c_str(), &w, &h, &c, 0);
        std::string out = p && c == 1 ? std::string(reinterpret_cast<char*>(p), static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) : "";
        // The samples were copied into out above, so the decoder's buffer can go; freeing null
        // after a failed load is harmless.
        stbi_image_free(p);
        return out;
    }
    stbi_us* p = stbi_load_16(file.c_str(), &w, &h, &c, 0);
    WordPlane words;
    if (p && c == 1)
        words.assign(p, p + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    stbi_image_free(p);
    return samples_big_endian(words);
}

std::string pillow_samples(const fs::path& file, int depth)
{
    // Codes for Python's struct module: B is an unsigned byte, H an unsigned 16-bit number. With
    // the ">" below, a 3x2 image of depth 8 is packed as ">6B", and 16-bit samples come out
    // big-endian. A value that doesn't fit the code raises an error in Python, so run() returns an
    // empty string.
    const char* format = depth == 8 ? "B" : "H";
    return run("/usr/bin/python3 -c \"import struct, sys; from PIL import Image; im = Image.open(sys.argv[1]); "
               "d = list(im.getdata()); sys.stdout.buffer.write(struct.pack('>%d" + std::string(format) +
               "' % len(d), *d))\" '" + file.string() + "'");
}

// ImageMagick's stream tool: the raw samples, 16-bit ones in native order.
// Its exit status is 1 even after a good run ("missing an image filename"),
// so only the samples it wrote count.
std::string magick_samples(const fs::path& file, int depth)
{
    const fs::path raw_file = file.string() + ".raw";
    run("stream -map i -storage-type " + std::string(depth == 8 ? "char" : "short") + " '" + file.string() + "' '" +
        raw_file.string() + "' 2>/dev/null; true");
    const std::string raw = read_file(raw_file);
    fs::remove(raw_file);
    if (depth == 8)
        return raw;
    // The raw bytes are copied into words in native order, then written out high byte first, so
    // the result compares directly with the other decoders' output.
    WordPlane words(raw.size() / 2);
    std::memcpy(words.data(), raw.data(), words.size() * 2);
    return samples_big_endian(words);
}

// The chunk types in order, each followed by "!" when its CRC is wrong.
std::string chunk_types(const std::string& png)
{
    std::string types;
    // Chunks start after the 8-byte signature. Each takes 12 bytes besides its data: length, type
    // and CRC, four each. The loop ends when fewer than 12 bytes remain.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data()) + at;
        const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
        // The declared length is checked against the file before the CRC is computed, so a bad
        // length can't lead to a read past the end.
        if (at + 12 + length > png.size())
            return types + " truncated";
        // The CRC covers the type and the data but not the length field, hence the start at p + 4
        // and the 4 added to the length.
        const uLong crc = crc32(0L, p + 4, static_cast<uInt>(4 + length));
        const unsigned char* stored = p + 8 + length;
        const uLong want = uLong{stored[0]} << 24 | uLong{stored[1]} << 16 | uLong{stored[2]} << 8 | stored[3];
        types += (types.empty() ? "" : " ") + png.substr(at + 4, 4) + (crc == want ? "" : "!");
        at += 12 + length;
    }
    return types;
}

// Bit depth and colour type from the IHDR chunk.
std::pair<int, int> depth_and_colour_type(const std::string& png)
{
    // IHDR comes first: 8 bytes of signature, 8 of length and type, and 8 of width and height put
    // the depth at offset 24 and the colour type at 25. A file too short gives a pair of zeros,
    // which matches no tested depth.
    return png.size() > 26 ? std::make_pair(static_cast<int>(png[24]), static_cast<int>(png[25])) : std::make_pair(0, 0);
}

WordPlane test_words(std::int32_t width, std::int32_t height, int depth)
{
    // Smooth ramps with noise: every filter type wins somewhere.
    WordPlane words(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // The fixed seed makes every call with the same arguments return the same image.
    std::uint32_t noise = 12345;
    const int top = depth == 8 ? 255 : 65535;
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // top / 255 is 1 for depth 8 and 257 for depth 16, so both depths get the same pattern
            // at their own scale. At x = 10, y = 0 the ramp is 370 / 8 = 46 or 95090 / 8 = 11886.
            // The noise adds 0 to 15 steps of that scale, and the remainder below wraps the sum
            // into range.
            const int v = (x * 37 + y * 11) * (top / 255) / 8 + static_cast<int>(noise >> 28) * (top / 255);
            words[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                static_cast<std::uint16_t>(v % (top + 1));
        }
    return words;
}

struct Case {
    std::int32_t width, height;
    int depth;
};

TEST(PngWriter, ThreeDecodersReadBackTheSamePixels)
{
    const ScratchDir scratch;
    const fs::path& dir = scratch.root();
    // One pixel; rows narrower than a filter's reach; images of two strips
    // and of eight (within ImageMagick's 16,000-pixel limits).
    const Case cases[] = {{1, 1, 8}, {1, 1, 16}, {3, 2, 8}, {2, 3, 16}, {1031, 700, 8}, {523, 611, 16},
                          {12000, 150, 16}};
    // Each case overwrites the same file, then compares its decoded samples with those that went
    // in.
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " depth " << c.depth);
        const WordPlane words = test_words(c.width, c.height, c.depth);
        const fs::path file = dir / "out.png";
        std::string expected;
        if (c.depth == 8) {
            BytePlane bytes(words.size());
            // test_words keeps values of depth 8 below 256, so narrowing loses nothing.
            for (std::size_t i = 0; i < words.size(); ++i)
                bytes[i] = static_cast<std::uint8_t>(words[i]);
            ASSERT_TRUE(io::write_png_file(file.string(), bytes, c.width, c.height));
            expected.assign(bytes.begin(), bytes.end());
            std::string one_thread, all_threads;
            with_threads(1, [&] { return io::encode_grey_png(bytes, c.width, c.height, one_thread); });
            with_threads(4, [&] { return io::encode_grey_png(bytes, c.width, c.height, all_threads); });
            EXPECT_EQ(one_thread, all_threads) << "the bytes do not depend on the thread count";
            // The encoder in memory and the file writer must agree byte for byte.
            EXPECT_EQ(one_thread, read_file(file));
        } else {
            ASSERT_TRUE(io::write_png_file(file.string(), words, c.width, c.height));
            expected = samples_big_endian(words);
        }
        const std::string png = read_file(file);
        EXPECT_EQ(depth_and_colour_type(png), std::make_pair(c.depth, 0)) << "grey of the given depth";
        const std::string types = chunk_types(png);
        // A wrong CRC on IHDR would put "!" after it and fail this comparison too. With a single
        // IDAT, the check of the last nine characters overlaps this one on that chunk.
        EXPECT_EQ(types.substr(0, 9), "IHDR IDAT");
        EXPECT_EQ(types.substr(types.size() - 9), "IDAT IEND") << types;
        EXPECT_EQ(types.find('!'), std::string::npos) << "every CRC holds: " << types;
        // A decoder that fails gives an empty string, which can't equal expected, since every case
        // has at least one pixel.
        EXPECT_TRUE(stb_samples(file, c.depth) == expected) << "stb";
        EXPECT_TRUE(pillow_samples(file, c.depth) == expected) << "Pillow";
        EXPECT_TRUE(magick_samples(file, c.depth) == expected) << "ImageMagick";
    }
}

TEST(PngWriter, StreamsToADescriptorAndReportsAFailedWrite)
{
    const WordPlane words = test_words(300, 200, 16);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The reader is gone: the writes fail (EPIPE with SIGPIPE ignored).
    ::close(fds[0]);
    // By default SIGPIPE would end the test process before the call could return its failure.
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(io::write_png_stream(fds[1], words, 300, 200));
    ::signal(SIGPIPE, old);
    ::close(fds[1]);

    const ScratchDir scratch;
    const fs::path file = scratch.root() / "streamed.png";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(io::write_png_stream(fd, words, 300, 200));
    ::close(fd);
    EXPECT_TRUE(stb_samples(file, 16) == samples_big_endian(words));

    EXPECT_FALSE(io::write_png_stream(1, BytePlane(), 0, 0)) << "no PNG has an empty size";
}

// Rows handed over in pieces as they are made give the whole image's bytes,
// whatever the pieces: single rows, pieces that end inside a strip or on
// its last row, one piece of everything. Extra rows and an early end fail.
TEST(PngWriter, RowsInPiecesGiveTheBytesOfTheWholeImage)
{
    for (const Case c : {Case{1031, 700, 8}, Case{523, 611, 16}, Case{3, 2, 8}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " depth " << c.depth);
        const WordPlane words = test_words(c.width, c.height, c.depth);
        BytePlane bytes(words.size());
        for (std::size_t i = 0; i < words.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(words[i]);
        const std::size_t sample_bytes = c.depth == 16 ? 2 : 1;
        // Samples go in as raw bytes in memory order, so 16-bit words are passed as the host
        // stores them. The pointer borrows from words or bytes, which outlive every call below.
        const auto* samples =
            c.depth == 16 ? reinterpret_cast<const unsigned char*>(words.data()) : bytes.data();
        // Encodes the image from the given piece sizes, and returns an empty string if any step
        // fails.
        const auto encode = [&](const std::vector<std::int32_t>& pieces) {
            std::string out;
            const io::PngSink sink = [&](const unsigned char* data, std::size_t size) {
                out.append(reinterpret_cast<const char*>(data), size);
                return true;
            };
            io::PngRows png;
            bool ok = io::begin_grey_png(png, c.depth, c.width, c.height, sink);
            std::int32_t row = 0;
            for (const std::int32_t piece : pieces) {
                // Pieces are cut to the rows left. With 700 rows, {1, 1, 7, 500, 100, 1000} ends
                // with 91 rows; with 2 rows, the pieces after the second become empty, so adding
                // zero rows must succeed.
                const std::int32_t count = std::min(piece, c.height - row);
                const std::size_t offset =
                    static_cast<std::size_t>(row) * static_cast<std::size_t>(c.width) * sample_bytes;
                // After a failure the remaining pieces are skipped, and end_grey_png isn't called.
                ok = ok && io::add_grey_png_rows(png, samples + offset, count);
                row += count;
            }
            return ok && io::end_grey_png(png) ? out : std::string();
        };
        const std::string whole = encode({c.height});
        // Without this, two failed encodings would compare equal as empty strings.
        ASSERT_FALSE(whole.empty());
        std::string expected;
        ASSERT_TRUE(io::stream_grey_png(samples, c.depth, c.width, c.height,
                                        [&](const unsigned char* data, std::size_t size) {
                                            expected.append(reinterpret_cast<const char*>(data), size);
                                            return true;
                                        }));
        EXPECT_EQ(whole, expected);
        EXPECT_EQ(with_threads(3, [&] { return encode({1, 1, 7, 500, 100, 1000}); }), whole);
        const std::vector<std::int32_t> row_by_row(static_cast<std::size_t>(c.height), 1);
        EXPECT_EQ(with_threads(1, [&] { return encode(row_by_row); }), whole);
        EXPECT_EQ(encode({0, 64, 65, 129, 1000}), whole);

        io::PngRows png;
        // This sink accepts everything, so a failure below comes from the row count and not from
        // output.
        const io::PngSink keep = [](const unsigned char*, std::size_t) { return true; };
        ASSERT_TRUE(io::begin_grey_png(png, c.depth, c.width, c.height, keep));
        // samples holds just c.height rows, so the surplus must be refused before it is read.
        EXPECT_FALSE(io::add_grey_png_rows(png, samples, c.height + 1)) << "more rows than the image has";
        // The same object is begun again after the refusal, so begin_grey_png has to clear the
        // earlier state.
        ASSERT_TRUE(io::begin_grey_png(png, c.depth, c.width, c.height, keep));
        if (c.height > 1) {
            ASSERT_TRUE(io::add_grey_png_rows(png, samples, c.height - 1));
            EXPECT_FALSE(io::end_grey_png(png)) << "a row is missing";
        }
    }
}

} // namespace
