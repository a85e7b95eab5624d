// The result TIFF read back by libtiff (through the tool's own loader): the
// same pixels at 8 and 16 bits for sizes that do not divide into tiles, the
// promised layout, the same bytes whatever the pieces and the thread count,
// and the carried tags as they went in.
#include "file_io/image_source.hpp"
#include "file_io/output_format.hpp"
#include "file_io/tiff_encoder.hpp"
#include "file_io/tiff_tags.hpp"

#include "support/scratch_files.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace fracenhance;
using tool_test::read_file;
using tool_test::ScratchDir;
namespace fs = std::filesystem;

namespace {

// The seed fixes the sequence, so a failing run can be repeated with the same samples. The cast
// keeps the low 8 or 16 bits of each 32-bit draw. Neighbouring samples have no relation, so a row
// or tile put in the wrong place can't pass for the right one.
template <class T>
std::vector<T> random_samples(std::int32_t width, std::int32_t height, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<T> samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (T& s : samples)
        s = static_cast<T>(rng());
    return samples;
}

// Writes the samples as a TIFF at path, handed over rows_per_piece at a
// time (0: all at once).
bool write_tiff(const fs::path& path, const void* samples, int depth, std::int32_t width, std::int32_t height,
                std::int32_t rows_per_piece = 0, const io::CarriedTags& tags = {})
{
    // Truncating matters where a test writes the same path again: the tail of a longer earlier
    // file would otherwise stay behind the new one and be compared with it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    io::TiffRows tiff;
    bool ok = io::begin_grey_tiff(tiff, depth, width, height, tags, fd);
    // Bytes per row without padding: 1030 samples at 16 bits make 2060.
    const std::size_t row_bytes = static_cast<std::size_t>(width) * (depth == 16 ? 2 : 1);
    const std::int32_t step = rows_per_piece > 0 ? rows_per_piece : height;
    // The last piece is cut to the rows that are left: a height of 1030 in pieces of 513 goes over
    // as 513, 513 and 4. The first refusal ends the loop.
    for (std::int32_t top = 0; ok && top < height; top += step)
        ok = io::add_grey_tiff_rows(tiff, static_cast<const unsigned char*>(samples) + top * row_bytes,
                                    std::min(step, height - top));
    ok = ok && io::end_grey_tiff(tiff);
    // The close comes first in the expression so that the descriptor is released even after a
    // failed write, and an error from close itself also fails the result.
    return ::close(fd) == 0 && ok;
}

// Checks two separate things: the samples as the tool's loader returns them, then the layout as
// libtiff reports it, which the loaded samples alone would not reveal.
TEST(TiffWriter, LibtiffReadsBackEverySampleInTheTiledDeflateLayout)
{
    // With tiles of 512, a side of 513 spills one sample into a second tile, 700x600 takes two by
    // two tiles with the right and bottom ones partly filled, 1030x517 takes three by two, and
    // 512x512 fills one tile exactly.
    const struct {
        std::int32_t width, height;
        int depth;
    } cases[] = {{1, 1, 8}, {513, 1, 8}, {1, 513, 16}, {700, 600, 8}, {1030, 517, 16}, {512, 512, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " depth " + std::to_string(c.depth));
        const ScratchDir dir;
        const fs::path path = dir.cwd() / "out.tif";
        io::GreyImage loaded;
        if (c.depth == 16) {
            const auto samples = random_samples<std::uint16_t>(c.width, c.height, 7);
            ASSERT_TRUE(write_tiff(path, samples.data(), 16, c.width, c.height));
            ASSERT_TRUE(io::load_image(path.c_str(), 16, loaded).ok);
            EXPECT_EQ(std::vector<std::uint16_t>(loaded.words.begin(), loaded.words.end()), samples);
        } else {
            const auto samples = random_samples<std::uint8_t>(c.width, c.height, 7);
            ASSERT_TRUE(write_tiff(path, samples.data(), 8, c.width, c.height));
            ASSERT_TRUE(io::load_image(path.c_str(), 8, loaded).ok);
            EXPECT_EQ(std::vector<std::uint8_t>(loaded.bytes.begin(), loaded.bytes.end()), samples);
        }
        // Equal samples don't prove the shape: 1x513 and 513x1 hold the same sequence.
        EXPECT_EQ(loaded.width, c.width);
        EXPECT_EQ(loaded.height, c.height);
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        // TIFFGetField leaves its target alone when a tag is absent, so the zeros make a missing
        // tag fail below. It takes untyped pointers, so each width must match the tag: 32 bits for
        // the tile sides, 16 for the others.
        std::uint32_t tile_width = 0, tile_length = 0;
        std::uint16_t compression = 0, predictor = 0, bits = 0, samples_per_pixel = 0, photometric = 0;
        EXPECT_TRUE(TIFFIsTiled(tif));
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        EXPECT_EQ(tile_width, 512u);
        EXPECT_EQ(tile_length, 512u);
        EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
        EXPECT_EQ(bits, c.depth);
        EXPECT_EQ(samples_per_pixel, 1);
        EXPECT_EQ(photometric, PHOTOMETRIC_MINISBLACK);
        TIFFClose(tif);
    }
}

// The image spans three by three tiles, and pieces of 1, 7 and 513 rows end at other places than
// the tile rows do. The first file, made by one thread from a single piece, is the reference for
// the other seven.
TEST(TiffWriter, TheBytesDependOnTheImageAloneNeverOnPiecesOrThreads)
{
    const std::int32_t width = 1100, height = 1030;
    const auto samples = random_samples<std::uint16_t>(width, height, 3);
    const ScratchDir dir;
    std::string first;
    const int default_threads = omp_get_max_threads();
    for (const int threads : {1, 4})
        for (const std::int32_t piece : {0, 1, 7, 513}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(piece));
            omp_set_num_threads(threads);
            const fs::path path = dir.cwd() / "out.tif";
            ASSERT_TRUE(write_tiff(path, samples.data(), 16, width, height, piece));
            const std::string bytes = read_file(path);
            if (first.empty())
                first = bytes;
            // Compared inside EXPECT_TRUE, a mismatch doesn't print megabytes of binary data.
            EXPECT_TRUE(bytes == first);
        }
    // The thread count outlasts the test, so it is put back for those that run after it in the
    // same process.
    omp_set_num_threads(default_threads);
}

// The writers share one descriptor and nothing reads the file afterwards: only the returned values
// count here.
TEST(TiffWriter, RefusesSizesThatCannotBeAnImageAndRowsBeyondTheImage)
{
    const ScratchDir dir;
    const int fd = ::open((dir.cwd() / "out.tif").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    io::TiffRows none, extra, short_of_rows;
    EXPECT_FALSE(io::begin_grey_tiff(none, 8, 0, 5, {}, fd));
    // Enough for three rows of four samples, so every call below stays within the buffer, even the
    // one that offers a row too many.
    const std::vector<std::uint8_t> rows(4 * 3);
    ASSERT_TRUE(io::begin_grey_tiff(extra, 8, 4, 2, {}, fd));
    EXPECT_FALSE(io::add_grey_tiff_rows(extra, rows.data(), 3));
    // A refused piece spoils the whole file: ending it fails as well.
    EXPECT_FALSE(io::end_grey_tiff(extra));
    ASSERT_TRUE(io::begin_grey_tiff(short_of_rows, 8, 4, 3, {}, fd));
    EXPECT_TRUE(io::add_grey_tiff_rows(short_of_rows, rows.data(), 2));
    EXPECT_FALSE(io::end_grey_tiff(short_of_rows));
    ::close(fd);
}

TEST(TiffWriter, BigTiffOnlyWhenTheFileCouldPassFourGibibytes)
{
    // 2^31 - 1 pixels at most: 8 bits always fit a classic TIFF, 16 bits
    // of the largest images do not.
    EXPECT_FALSE(io::needs_bigtiff(46340, 46340, 8, 0));
    EXPECT_FALSE(io::needs_bigtiff(30000, 30000, 16, 0));
    // The samples alone take 4,294,791,200 bytes, just under 2^32, but whole tiles, 91 each way,
    // take 4,341,628,928.
    EXPECT_TRUE(io::needs_bigtiff(46340, 46340, 16, 0));
    // A one-column image fills a 512-wide tile per 512 rows.
    EXPECT_TRUE(io::needs_bigtiff(1, 20000000, 8, 0));
}

TEST(TiffWriter, NamesEndingInTifOrTiffInAnyCaseAreTiff)
{
    for (const char* name : {"a.tif", "a.TIFF", "dir/b.Tif", "c.d.tiff"})
        EXPECT_EQ(io::output_format(name), io::OutputFormat::Tiff) << name;
    // Only a final extension after a dot counts: a bare "tif", an inner ".tif" and one in a
    // directory's name all give PNG.
    for (const char* name : {"a.png", "tif", "a.tif.png", "dir.tif/a", "a.tiffx", "-"})
        EXPECT_EQ(io::output_format(name), io::OutputFormat::Png) << name;
}

// count is in values and size in bytes, and the caller keeps them in step: three doubles are count
// 3, size 24. The bytes are copied in the machine's own order, so the caller's array may go out of
// scope.
io::TiffTag tag_of(std::uint16_t tag, std::uint16_t type, const void* values, std::uint32_t count, std::size_t size)
{
    io::TiffTag t;
    t.tag = tag;
    t.type = type;
    t.count = count;
    const auto* bytes = static_cast<const unsigned char*>(values);
    t.value.assign(bytes, bytes + size);
    return t;
}

// A set with float, short, double and ASCII values, listed by ascending tag number. The order
// matters, as the decoder refuses tags out of order.
io::CarriedTags geotiff_tags()
{
    const float resolution = 2540.0f;
    const std::uint16_t unit = RESUNIT_CENTIMETER;
    const double scale[] = {0.5, 0.25, 0.0};
    const double tiepoints[] = {0, 0, 0, 350807.4, 5316081.3, 0, 10, 10, 0, 350812.4, 5316076.3, 0};
    // A GeoTIFF key directory: a header that announces two keys, then four numbers for each. The
    // second key points to 7 characters from offset 0 of tag 34737, the ASCII parameters below.
    const std::uint16_t keys[] = {1, 1, 0, 2, 1024, 0, 1, 1, 2049, 34737, 7, 0};
    const double params[] = {6378137.0, 298.257223563};
    // sizeof counts the closing NUL too, so the tag has 8 values where the key names 7 characters.
    const char ascii[] = "WGS 84|";
    io::CarriedTags tags;
    tags.tags = {tag_of(io::kXResolution, TIFF_FLOAT, &resolution, 1, 4),
                 tag_of(io::kYResolution, TIFF_FLOAT, &resolution, 1, 4),
                 tag_of(io::kResolutionUnit, TIFF_SHORT, &unit, 1, 2),
                 tag_of(io::kModelPixelScale, TIFF_DOUBLE, scale, 3, sizeof scale),
                 tag_of(io::kModelTiepoint, TIFF_DOUBLE, tiepoints, 12, sizeof tiepoints),
                 tag_of(io::kGeoKeyDirectory, TIFF_SHORT, keys, 12, sizeof keys),
                 tag_of(io::kGeoDoubleParams, TIFF_DOUBLE, params, 2, sizeof params),
                 tag_of(io::kGeoAsciiParams, TIFF_ASCII, ascii, sizeof ascii, sizeof ascii)};
    return tags;
}

// Order counts, and values are compared as raw bytes, so a double that was rounded on the way
// would show.
bool same_tags(const io::CarriedTags& a, const io::CarriedTags& b)
{
    if (a.tags.size() != b.tags.size())
        return false;
    for (std::size_t i = 0; i < a.tags.size(); ++i)
        if (a.tags[i].tag != b.tags[i].tag || a.tags[i].type != b.tags[i].type || a.tags[i].count != b.tags[i].count ||
            a.tags[i].value != b.tags[i].value)
            return false;
    return true;
}

TEST(CarriedTags, WrittenTagsReadBackFromTheFileInAConfinedChild)
{
    const ScratchDir dir;
    const auto samples = random_samples<std::uint8_t>(20, 10, 1);
    const fs::path path = dir.cwd() / "geo.tif";
    const io::CarriedTags tags = geotiff_tags();
    ASSERT_TRUE(write_tiff(path, samples.data(), 8, 20, 10, 0, tags));
    EXPECT_TRUE(same_tags(io::read_carried_tags_isolated(path.c_str(), -1), tags));
    // What the loader hands on with the image.
    io::GreyImage loaded;
    ASSERT_TRUE(io::load_image(path.c_str(), 8, loaded).ok);
    EXPECT_TRUE(same_tags(loaded.tags, tags));
    // A file that is not a TIFF, or is missing, has none.
    tool_test::write_file(dir.cwd() / "x.png", "\x89PNG\r\n\x1a\n");
    EXPECT_TRUE(io::read_carried_tags_isolated((dir.cwd() / "x.png").c_str(), -1).tags.empty());
    EXPECT_TRUE(io::read_carried_tags_isolated((dir.cwd() / "missing.tif").c_str(), -1).tags.empty());
}

TEST(CarriedTags, TheWireFormRefusesWhatTheChildWouldNeverSend)
{
    const io::CarriedTags tags = geotiff_tags();
    const std::string wire = io::encode_carried_tags(tags);
    io::CarriedTags decoded;
    // Besides proving the round trip, this leaves decoded filled, so the first refusal below also
    // shows that a failed decode empties its output.
    ASSERT_TRUE(io::decode_carried_tags(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), decoded));
    EXPECT_TRUE(same_tags(decoded, tags));

    // Overwrites two bytes in a copy, so each case starts from the intact wire form.
    const auto with = [&](std::size_t at, std::uint16_t value) {
        std::string changed = wire;
        std::memcpy(changed.data() + at, &value, 2);
        return changed;
    };
    // The first record is XResolution: tag at 0, type at 2, count at 4.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {{"an unknown tag", with(0, 700)},
                 {"a wrong type", with(2, TIFF_DOUBLE)},
                 {"two values of a single-valued tag", with(4, 2)},
                 {"tags out of order", io::encode_carried_tags({{tags.tags[1], tags.tags[0]}})},
                 {"a record cut short", wire.substr(0, wire.size() - 1)},
                 {"a lone header of an unknown tag", with(0, 700).substr(0, 8)},
                 {"a header cut short", wire.substr(0, 5)}};
    for (const auto& c : cases) {
        EXPECT_FALSE(io::decode_carried_tags(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                                             decoded))
            << c.what;
        EXPECT_TRUE(decoded.tags.empty()) << c.what;
    }
}

} // namespace
