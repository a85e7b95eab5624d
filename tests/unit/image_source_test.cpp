// load_image: every TIFF layout loads like a PNG of the same picture at 8
// and 16 bits, what is not read fails with its reason, standard input is
// decoded like a file, and 16-bit results come back from the writer
// unchanged.
#include "file_io/image_source.hpp"
#include "file_io/png_file_writer.hpp"
#include "run_pipeline/tool_settings.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace fracenhance;
using namespace fracenhance::io;
namespace fs = std::filesystem;

namespace {

const fs::path kTiff = fs::path(FIXTURES_DIR) / "tiff";

// The image is returned even when loading failed, so a caller that passes no result pointer sees a
// failure only through the image's contents.
GreyImage load(const fs::path& file, int depth, LoadResult* result = nullptr)
{
    GreyImage image;
    const LoadResult r = load_image(file.c_str(), depth, image);
    if (result)
        *result = r;
    return image;
}

// Adding both plane sizes rules out an image that filled both planes, or neither at a nonzero
// size. Two failed loads of 0 x 0 would still compare equal, so the tests below check ok as well.
bool same_image(const GreyImage& a, const GreyImage& b)
{
    return a.width == b.width && a.height == b.height && a.depth == b.depth && a.bytes == b.bytes &&
           a.words == b.words && a.bytes.size() + a.words.size() == std::size_t(a.width) * std::size_t(a.height);
}

TEST(TiffInput, EveryLayoutLoadsLikeThePngOfItsPicture)
{
    const struct {
        const char *tiff, *png;
    } cases[] = {
        {"grey8.tif", "grey8.png"},
        {"grey8_miniswhite.tif", "grey8.png"},
        {"grey16_tiles_deflate.tif", "grey16.png"},
        {"rgb8_strips_lzw.tif", "rgb8.png"},
        {"rgb8_tiles_separate_packbits.tif", "rgb8.png"},
        {"rgba8.tif", "rgba8.png"},
        {"rgb16_strips_separate_zstd.tif", "rgb16.png"},
        {"rgb16_big_endian_predictor.tif", "rgb16.png"},
        {"palette8.tif", "palette8.png"},
        {"bilevel_g4.tif", "bilevel.png"},
        {"two_pages.tif", "grey8.png"},
    };
    for (const auto& c : cases)
        for (const int depth : {8, 16}) {
            SCOPED_TRACE(testing::Message() << c.tiff << " at depth " << depth);
            LoadResult tiff_result, png_result;
            const GreyImage tiff = load(kTiff / c.tiff, depth, &tiff_result);
            const GreyImage png = load(kTiff / c.png, depth, &png_result);
            ASSERT_TRUE(png_result.ok);
            EXPECT_TRUE(tiff_result.ok) << tiff_result.detail;
            EXPECT_TRUE(same_image(tiff, png));
            // A successful load can carry a note: for two_pages.tif the detail must mention
            // something skipped, and for the other files it must not.
            EXPECT_EQ(tiff_result.detail.find("skipped") != std::string::npos, std::string(c.tiff) == "two_pages.tif")
                << tiff_result.detail;
        }

    // The 16-bit samples are the file's own, not a widened 8-bit reduction.
    const GreyImage grey16 = load(kTiff / "grey16_tiles_deflate.tif", 16);
    // The fixture's samples follow a formula that wraps at 65536: x = 36, y = 20 gives 115696 -
    // 65536 = 50160. A widened 8-bit value would be a multiple of 257, which 1601 at (1, 0) is
    // not.
    ASSERT_EQ(grey16.words.size(), 37u * 21u);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(grey16.words[std::size_t(y * 37 + x)], (x * 1601 + y * 2903) % 65536) << x << "," << y;
}

TEST(TiffInput, AFlatPageFarDenserThanOtherFormatsStillLoads)
{
    // 9 million pixels in a few kilobytes of deflate: far beyond the pixels
    // per byte that a complete file of most formats can reach.
    const tool_test::ScratchDir dir;
    const fs::path file = dir.root() / "flat.tif";
    // TIFFSetField takes its values as variadic arguments and reads width and length as unsigned
    // 32-bit integers, so the type of side matters.
    const std::uint32_t side = 3000;
    TIFF* tif = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // One strip holds the whole page, which lets the single write to strip 0 below store all of
    // it.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
    std::vector<unsigned char> page(std::size_t{side} * side, 7);
    ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, page.data(), static_cast<tmsize_t>(page.size())), 0);
    // Closing writes the directory and completes the file; its size and content cannot be relied
    // on before that.
    TIFFClose(tif);
    // Guards the premise of the test: 9000000 pixels at more than 512 per byte means a file below
    // about 17.6 kB.
    ASSERT_GT(double(side) * side / double(fs::file_size(file)), 512.0);

    LoadResult result;
    const GreyImage image = load(file, 8, &result);
    EXPECT_TRUE(result.ok) << result.detail;
    EXPECT_TRUE(image.bytes == BytePlane(page.begin(), page.end()));
}

TEST(TiffInput, JpegCompressedYCbCrLoadsCloseToItsPicture)
{
    LoadResult result;
    const GreyImage jpeg = load(kTiff / "rgb8_jpeg_ycbcr.tif", 8, &result);
    const GreyImage exact = load(kTiff / "rgb8.png", 8);
    ASSERT_TRUE(result.ok) << result.detail;
    ASSERT_EQ(jpeg.bytes.size(), exact.bytes.size());
    // JPEG is lossy, so the mean absolute difference in grey levels is bounded instead of
    // comparing the bytes for equality.
    double error = 0.0;
    for (std::size_t i = 0; i < jpeg.bytes.size(); ++i)
        error += std::abs(int(jpeg.bytes[i]) - int(exact.bytes[i]));
    EXPECT_LT(error / double(jpeg.bytes.size()), 12.0);
}

TEST(LoadImage, SixteenBitFilesGiveStbsSixteenBitGreyAndEightBitFilesTheirBytes)
{
    const fs::path fixtures(FIXTURES_DIR);
    for (const fs::path& file : {fixtures / "formats" / "grey16.pgm", fixtures / "texture_grey16.png",
                                 fixtures / "texture_rgb16.png", fixtures / "texture_rgba.png",
                                 fixtures / "texture_progressive.jpg"}) {
        int w = 0, h = 0, c = 0;
        // The last argument asks stb for one channel, so the grey conversion compared against is
        // stb's own.
        stbi_us* expected = stbi_load_16(file.c_str(), &w, &h, &c, 1);
        unsigned char* bytes = stbi_load(file.c_str(), &w, &h, &c, 1);
        ASSERT_TRUE(expected && bytes) << file;
        const std::size_t n = std::size_t(w) * std::size_t(h);
        // stb widens 8-bit samples to 16 bits (v * 257); this loader keeps them.
        const WordPlane want = stbi_is_16_bit(file.c_str()) ? WordPlane(expected, expected + n)
                                                            : WordPlane(bytes, bytes + n);
        stbi_image_free(expected);
        stbi_image_free(bytes);
        LoadResult result;
        const GreyImage image = load(file, 16, &result);
        EXPECT_TRUE(result.ok) << file;
        EXPECT_EQ(image.width, w);
        EXPECT_TRUE(image.words == want) << file;
        // At depth 16 the samples go to words even for an 8-bit file: a grey of 200 is kept there
        // as 200, where stb's 16-bit load gives 51400.
        EXPECT_TRUE(image.bytes.empty());
    }
}

TEST(LoadImage, FailuresSayWhy)
{
    const tool_test::ScratchDir dir;
    tool_test::write_file(dir.root() / "notes.txt", "not an image at all\n");
    const struct {
        fs::path file;
        LoadFailure failure;
    } cases[] = {
        {kTiff / "float32.tif", LoadFailure::Unsupported},
        {kTiff / "int16.tif", LoadFailure::Unsupported},
        {kTiff / "mixed_sample_formats.tif", LoadFailure::Unsupported},
        {fs::path(REGRESSION_DIR) / "tiff_45153_samples_per_pixel.tif", LoadFailure::Unsupported},
        {kTiff / "truncated.tif", LoadFailure::Truncated},
        {dir.root() / "notes.txt", LoadFailure::UnknownFormat},
        {dir.root() / "missing.png", LoadFailure::CannotOpen},
    };
    for (const auto& c : cases)
        for (const int depth : {8, 16}) {
            LoadResult result;
            const GreyImage image = load(c.file, depth, &result);
            EXPECT_FALSE(result.ok) << c.file;
            EXPECT_EQ(result.failure, c.failure) << c.file << ": " << result.detail;
            // The detail is the fixed text of the failure with nothing about the file added, and
            // even the truncated file must not hand out a partial picture.
            EXPECT_EQ(result.detail, failure_text(c.failure));
            EXPECT_TRUE(image.bytes.empty() && image.words.empty()) << c.file;
        }
}

// load_image("-") with the file on standard input, as a pipe.
LoadResult load_from_standard_input(const std::string& bytes, int depth, GreyImage& image)
{
    // A child process feeds the bytes because a pipe holds a limited amount: writing a larger file
    // from this process before anything reads it would block forever.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        std::abort();
    // After the fork each side closes the pipe end it does not use. The parent's write end matters
    // most: while it stays open, the reader never sees the end of the input.
    const pid_t feeder = ::fork();
    if (feeder == 0) {
        ::close(pipe_fds[0]);
        // The child leaves through _exit, which skips exit handlers and does not flush stdio
        // buffers copied from the parent, so test output is not printed twice.
        const bool ok = ::write(pipe_fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // Standard input is replaced for one load_image call and then restored from this copy, so
    // later calls find it as it was. The feeder is reaped after that.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(pipe_fds[0], STDIN_FILENO);
    ::close(pipe_fds[0]);
    const LoadResult result = load_image("-", depth, image);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::waitpid(feeder, nullptr, 0);
    return result;
}

TEST(LoadImage, StandardInputDecodesLikeTheFile)
{
    // A TIFF needs to seek, which a pipe cannot: it is read into memory first.
    for (const char* name : {"grey16_tiles_deflate.tif", "rgb8.png", "two_pages.tif"})
        for (const int depth : {8, 16}) {
            SCOPED_TRACE(testing::Message() << name << " at depth " << depth);
            LoadResult from_file;
            const GreyImage expected = load(kTiff / name, depth, &from_file);
            GreyImage image;
            const LoadResult result = load_from_standard_input(tool_test::read_file(kTiff / name), depth, image);
            EXPECT_TRUE(result.ok) << result.detail;
            // Equal details mean that the note about skipped content in two_pages.tif also arrives
            // when the file comes through a pipe.
            EXPECT_EQ(result.detail, from_file.detail);
            EXPECT_TRUE(same_image(image, expected));
        }
    GreyImage image;
    EXPECT_FALSE(load_from_standard_input("", 8, image).ok);
    EXPECT_EQ(load_from_standard_input(std::string(1000, 'x'), 8, image).failure, LoadFailure::UnknownFormat);
}

TEST(Depth16, EnhancedWordsSurviveTheRoundTripThroughTheWriter)
{
    const tool_test::ScratchDir dir;
    for (const char* name : {"grey16.png", "rgb16_strips_separate_zstd.tif", "grey8.tif"}) {
        SCOPED_TRACE(name);
        const GreyImage input = load(kTiff / name, 16);
        ASSERT_EQ(input.words.size(), 37u * 21u);
        // A float holds every integer up to 2^24 exactly, so the 16-bit samples convert without
        // loss.
        const Plane plane(input.words.begin(), input.words.end());
        for (const float alpha : {0.0f, 0.6f}) {
            const WordPlane result = cli::enhance_words_for_alpha(plane, input.width, input.height, alpha);
            const fs::path out = dir.root() / "result.png";
            ASSERT_TRUE(write_png_file(out.string(), result, input.width, input.height));
            // Both orders write to the same path, so the file has to be read back before the next
            // round replaces it.
            const GreyImage back = load(out, 16);
            EXPECT_EQ(back.words, result);
            // The 8-bit samples of grey8.tif stay at most 255 at depth 16, so a larger value shows
            // that the enhancement stretched the result beyond 8 bits.
            EXPECT_GT(*std::max_element(result.begin(), result.end()), 255) << "the result uses 16 bits";
        }
    }
}

} // namespace
