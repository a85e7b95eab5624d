// The banded reader against the whole-image loader: every layout, read by
// one or several decoder children in chunks of any size, gives the rows the
// whole image has; a damaged file fails, a file that changes between
// passes is caught, a page that is not read names why, and a blank fax
// page of the largest size loads from its few kilobytes.
#include "file_io/banded_reader.hpp"
#include "file_io/image_source.hpp"
#include "file_io/load_protocol.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace fracenhance;
using namespace fracenhance::io;
namespace fs = std::filesystem;

namespace {

const fs::path kBanded = fs::path(FIXTURES_DIR) / "banded";
const fs::path kTiff = fs::path(FIXTURES_DIR) / "tiff";

// Every row of a pass of `children` children, read count rows at a time.
std::vector<unsigned char> read_all_rows(BandedPass& pass, int children, std::int64_t count)
{
    // A sample takes sample_bytes bytes, so the same arithmetic serves both depths and the result
    // can be compared byte for byte with a whole image.
    const std::size_t row = static_cast<std::size_t>(pass.layout.width) * pass.layout.sample_bytes;
    std::vector<unsigned char> rows(row * static_cast<std::size_t>(pass.layout.height));
    begin_banded_pass(pass, children);
    // Rows are asked for from the top without gaps, and the last chunk is cut to what is left: 7
    // rows read 5 at a time come as 5 and then 2.
    for (std::int64_t y = 0; y < pass.layout.height; y += count)
        read_banded_rows(pass, rows.data() + static_cast<std::size_t>(y) * row,
                         std::min<std::int64_t>(count, pass.layout.height - y));
    end_banded_pass(pass);
    return rows;
}

// Returns a pass that is filled in but not begun. ASSERT cannot be used in a function that returns
// a value, so a failed probe is only recorded and the caller still gets the pass.
BandedPass probed(const fs::path& file, int depth)
{
    BandedPass pass;
    pass.path = file.string();
    pass.depth = depth;
    std::string reason;
    EXPECT_EQ(probe_banded(pass.path.c_str(), depth, pass.layout, reason), kDecoded) << file << ": " << reason;
    return pass;
}

TEST(BandedReader, EveryLayoutGivesTheWholeImagesRows)
{
    const fs::path files[] = {kBanded / "reverse_strips.tif", kBanded / "one_row.tif", kBanded / "narrow.tif",
                              kBanded / "short.tif", kBanded / "tiles16.tif", kBanded / "ties.tif",
                              kBanded / "rgb_strips.tif", kBanded / "single_strip_large.tif",
                              kTiff / "grey16_tiles_deflate.tif", kTiff / "rgb8_tiles_separate_packbits.tif",
                              kTiff / "rgb16_strips_separate_zstd.tif", kTiff / "rgb8_jpeg_ycbcr.tif",
                              kTiff / "palette8.tif", kTiff / "bilevel_g4.tif", kTiff / "rgba8.tif",
                              kTiff / "two_pages.tif"};
    for (const fs::path& file : files)
        for (const int depth : {8, 16}) {
            GreyImage whole;
            ASSERT_TRUE(load_image(file.c_str(), depth, whole).ok) << file;
            // Depth 16 has its samples in words and depth 8 in bytes; both are viewed as raw
            // bytes, depth / 8 of them to a sample.
            const auto* expected = depth == 16 ? reinterpret_cast<const unsigned char*>(whole.words.data())
                                               : whole.bytes.data();
            const std::vector<unsigned char> want(
                expected, expected + static_cast<std::size_t>(whole.width) * whole.height * (depth / 8));
            // One probe serves all twelve combinations of children and chunk size below, so a pass
            // that has ended must be fit to begin again.
            BandedPass pass = probed(file, depth);
            ASSERT_TRUE(pass.layout.banded) << file;
            ASSERT_EQ(pass.layout.width, whole.width);
            ASSERT_EQ(pass.layout.height, whole.height);
            EXPECT_EQ(pass.layout.more_pages, file.filename() == "two_pages.tif");
            for (const int children : {1, 2, 3, 7})
                for (const std::int64_t count : {1, 5, 1000}) {
                    SCOPED_TRACE(testing::Message() << file.filename() << " at depth " << depth << ", " << children
                                                    << " children, " << count << " rows at a time");
                    try {
                        EXPECT_TRUE(read_all_rows(pass, band_children(pass.layout, children), count) == want);
                    } catch (const BandedReadError& failure) {
                        ADD_FAILURE() << failure.what();
                    }
                }
        }
}

TEST(BandedReader, PagesNotReadNameWhy)
{
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {{"bits12.tif", "unsupported bits per sample: 12"},
                 {"photometric99.tif", "unsupported photometric interpretation: 99"},
                 {"rgb_two_samples.tif", "RGB with 2 samples per pixel"}};
    for (const auto& c : cases) {
        // Fresh for each case, so a reason left by the case before cannot pass for this one.
        BandedLayout layout;
        std::string reason;
        EXPECT_EQ(probe_banded((kBanded / c.file).c_str(), 8, layout, reason), kUnsupportedKind) << c.file;
        EXPECT_EQ(reason, c.reason);
    }
    BandedLayout layout;
    std::string reason;
    EXPECT_EQ(probe_banded((kTiff / "float32.tif").c_str(), 8, layout, reason), kUnsupportedKind);
    EXPECT_EQ(reason, "floating-point samples");
}

TEST(BandedReader, DamagedOrChangedFileFails)
{
    // The probe is expected to succeed even here; the damage has to show while the rows are read.
    BandedPass truncated = probed(kTiff / "truncated.tif", 8);
    try {
        read_all_rows(truncated, 2, 4);
        ADD_FAILURE() << "a truncated file read to its end";
    } catch (const BandedReadError& failure) {
        // The two kinds of failure stay apart: damage has its own status and must not be reported
        // as a change of the file.
        EXPECT_EQ(failure.status, kCorruptData);
        EXPECT_FALSE(failure.changed);
    }

    const tool_test::ScratchDir dir;
    const fs::path copy = dir.root() / "copy.tif";
    tool_test::write_file(copy, tool_test::read_file(kBanded / "rgb_strips.tif"));
    BandedPass pass = probed(copy, 8);
    // Sets the modification time to a fixed moment in the past and leaves the bytes and the size
    // alone, so only the file's metadata can give the change away.
    const auto touch = [&] {
        const timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    };
    // The order matters: the first round touches the file, and the second relies on that touch.
    // Its copy of pass still holds the layout probed before it, so the file is already out of date
    // when the pass begins.
    for (const bool during : {true, false}) {
        SCOPED_TRACE(during ? "changed during a pass" : "changed before a pass");
        BandedPass again = pass;
        try {
            if (during) {
                std::vector<unsigned char> rows(static_cast<std::size_t>(again.layout.width) * again.layout.height);
                begin_banded_pass(again, 2);
                read_banded_rows(again, rows.data(), again.layout.height);
                // By now every row has been delivered, so ending the pass is the only step left
                // that can notice the change.
                touch();
                end_banded_pass(again);
            } else {
                read_all_rows(again, 2, 3);
            }
            ADD_FAILURE() << "the change went unnoticed";
        } catch (const BandedReadError& failure) {
            EXPECT_TRUE(failure.changed);
        }
    }
}

// Appends the `count` low bits of value, first bit first.
struct Bits {
    std::string bytes;
    // Bits taken in the last byte. Starting at 8, as if a byte were full, makes the first put
    // append one.
    int used = 8;
    void put(unsigned value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back('\0');
                used = 0;
            }
            // Bits fill a byte from its high end: put(1, 12) on an empty Bits gives the bytes 0x00
            // and 0x10.
            if ((value >> i) & 1)
                bytes.back() = static_cast<char>(bytes.back() | (0x80 >> used));
            ++used;
        }
    }
};

// A blank CCITT group 4 page: every row repeats the white one above it,
// one bit each (the vertical code V0), then the end of the block.
std::string blank_fax_page(std::uint32_t side)
{
    Bits data;
    for (std::uint32_t row = 0; row < side; ++row)
        data.put(1, 1);
    // The end of the block is two 12-bit codes, each eleven zeros and a one.
    data.put(1, 12);
    data.put(1, 12);
    // The little-endian TIFF mark. Its fourth byte is zero and is appended by itself, because a
    // string built from a literal stops at the first zero.
    std::string file = "II*";
    file += '\0';
    const auto u16 = [](std::uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    const auto u32 = [&](std::uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    // The data follows the 8-byte header and the directory follows the data. A side of 46340 gives
    // 46340 + 24 bits, which fill 5796 bytes, so the directory starts at 5804.
    const std::uint32_t directory = 8 + static_cast<std::uint32_t>(data.bytes.size());
    file += u32(directory) + data.bytes;
    // Tag, type, count and value, in the ascending tag order TIFF asks for. One strip at offset 8
    // holds all the rows.
    const std::uint32_t entries[][4] = {{256, 4, 1, side}, {257, 4, 1, side}, {258, 3, 1, 1}, {259, 3, 1, 4},
                                        {262, 3, 1, 0},    {273, 4, 1, 8},    {277, 3, 1, 1}, {278, 4, 1, side},
                                        {279, 4, 1, static_cast<std::uint32_t>(data.bytes.size())}};
    // Must equal the number of entries in the table above.
    file += u16(9);
    // A type 3 value is 16 bits wide and sits first in its 4-byte field, so zeros follow it and
    // each entry stays 12 bytes long.
    for (const auto& e : entries)
        file += u16(e[0]) + u16(e[1]) + u32(e[2]) + (e[1] == 3 ? u16(e[3]) + u16(0) : u32(e[3]));
    return file + u32(0);
}

TEST(BandedReader, BlankFaxPageOfTheLargestSideLoadsFromItsFewBytes)
{
    const tool_test::ScratchDir dir;
    const fs::path page = dir.root() / "blank.tif";
    // The largest square whose pixel count fits in 31 bits: 46340 squared is 2147395600, while
    // 46341 squared passes 2147483647.
    const std::string bytes = blank_fax_page(46340);
    ASSERT_LT(bytes.size(), 7000u);
    tool_test::write_file(page, bytes);
    BandedPass pass = probed(page, 8);
    ASSERT_EQ(pass.layout.width, 46340);
    ASSERT_EQ(pass.layout.height, 46340);
    // Room for 64 rows of one-byte samples, about 3 MB where the whole page would take over 2 GB.
    std::vector<unsigned char> rows(46340u * 64u);
    begin_banded_pass(pass, band_children(pass.layout, 4));
    read_banded_rows(pass, rows.data(), 64);
    // Most of the rows are still unread, so the pass is abandoned here, not ended.
    abandon_banded_pass(pass);
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](unsigned char v) { return v == 255; }));
}

} // namespace
