// The file mode's enhancement in tiles against the whole-image enhancement,
// bit for bit: sizes from 1 x 1 up to several tiles each way with partial
// tiles at the edges, contents that make the statistics degenerate (flat:
// no positive variance and a flat range; two values: variances full of
// ties; one bright pixel: few positive variances), both depths, several
// thread counts. Runs once per kernel path.
#include "run_pipeline/enhance_in_tiles.hpp"
#include "run_pipeline/tool_settings.hpp"
#include "resource_limits/resource_limits.hpp"
#include "support/test_images.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace fracenhance;

namespace {

struct Size {
    std::int32_t width, height;
};

// A tile is 512 columns by 32 rows here; narrow images take taller tiles.
const Size kSizes[] = {{1, 1},   {3, 2},    {2, 4},    {1, 700},  {700, 1},
                       {512, 32}, {513, 33}, {1030, 70}, {5, 7000}, {300, 257}};

enum class Content { Random, Flat, TwoValues, OnePixel };
const Content kContents[] = {Content::Random, Content::Flat, Content::TwoValues, Content::OnePixel};

// Samples of the content with grey values up to top.
Plane make_plane(Size s, Content content, int top, std::uint32_t seed)
{
    Plane p(plane_size(s.width, s.height), 0.0f);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, top);
    for (float& v : p) {
        switch (content) {
        case Content::Random: v = static_cast<float>(value(rng)); break;
        case Content::Flat: v = 77.0f; break;
        case Content::TwoValues: v = value(rng) % 2 == 0 ? 0.0f : static_cast<float>(top); break;
        case Content::OnePixel: break;
        }
    }
    if (content == Content::OnePixel)
        p[p.size() / 2] = static_cast<float>(top);
    return p;
}

template <class Samples>
Samples samples_of(const Plane& p)
{
    Samples s(p.size());
    for (std::size_t i = 0; i < p.size(); ++i)
        s[i] = static_cast<typename Samples::value_type>(p[i]);
    return s;
}

TEST(TileRun, SizesAcrossTilesMatchTheWholeImageAtBothDepths)
{
    ASSERT_EQ(limits::file_tile_size(4000, 3000).width, 512);
    ASSERT_EQ(limits::file_tile_size(4000, 3000).height, 32);
    std::uint32_t seed = 1;
    for (const Size s : kSizes)
        for (const Content content : kContents)
            for (const float alpha : {0.0f, 0.6f, 1.3f})
                for (const int threads : {1, 2, 3, 0}) {
                    SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << ", content "
                                                    << static_cast<int>(content) << ", alpha " << alpha << ", "
                                                    << threads << " threads");
                    const Plane bytes_plane = make_plane(s, content, 255, seed++);
                    const BytePlane bytes = samples_of<BytePlane>(bytes_plane);
                    EXPECT_TRUE(with_threads(threads, [&] {
                        return cli::enhance_in_tiles(bytes, s.width, s.height, alpha) ==
                               cli::enhance_for_alpha(bytes_plane, s.width, s.height, alpha);
                    }));
                    const Plane words_plane = make_plane(s, content, 65535, seed++);
                    const WordPlane words = samples_of<WordPlane>(words_plane);
                    EXPECT_TRUE(with_threads(threads, [&] {
                        return cli::enhance_in_tiles(words, s.width, s.height, alpha) ==
                               cli::enhance_words_for_alpha(words_plane, s.width, s.height, alpha);
                    }));
                }
}

// The result handed on in bands (several here: wide enough rows make short
// PNG strips) is the whole-image result, and its measures are those of the
// whole planes, bit for bit, at both depths.
TEST(TileRun, BandsAndTheirMeasuresMatchTheWholeImage)
{
    const Size s{2100, 900};
    std::uint32_t seed = 7;
    for (const float alpha : {0.0f, 0.6f})
        for (const int threads : {1, 2, 0}) {
            SCOPED_TRACE(testing::Message() << "alpha " << alpha << ", " << threads << " threads");
            ASSERT_LT(limits::file_band_rows(s.width, s.height, 2, 1), s.height);
            const Plane bytes_plane = make_plane(s, Content::Random, 255, seed++);
            const BytePlane bytes = samples_of<BytePlane>(bytes_plane);
            const Plane words_plane = make_plane(s, Content::Random, 65535, seed++);
            const WordPlane words = samples_of<WordPlane>(words_plane);
            with_threads(threads, [&] {
                BytePlane byte_rows;
                int bands = 0;
                const MeasureSums byte_sums =
                    cli::enhance_in_tiles(bytes, s.width, s.height, alpha, [&](const std::uint8_t* rows, int count) {
                        byte_rows.insert(byte_rows.end(), rows, rows + plane_size(s.width, count));
                        ++bands;
                    });
                const BytePlane byte_result = cli::enhance_for_alpha(bytes_plane, s.width, s.height, alpha);
                if (threads == 1 || threads == 2) {
                    EXPECT_GT(bands, 1);
                }
                EXPECT_TRUE(byte_rows == byte_result);
                EXPECT_EQ(psnr(byte_sums, 255.0), psnr(bytes, byte_result));
                EXPECT_EQ(contrast(byte_sums), contrast(byte_result));

                WordPlane word_rows;
                const MeasureSums word_sums = cli::enhance_in_tiles(
                    words, s.width, s.height, alpha, [&](const std::uint16_t* rows, int count) {
                        word_rows.insert(word_rows.end(), rows, rows + plane_size(s.width, count));
                    });
                const WordPlane word_result = cli::enhance_words_for_alpha(words_plane, s.width, s.height, alpha);
                EXPECT_TRUE(word_rows == word_result);
                EXPECT_EQ(psnr(word_sums, 65535.0), psnr(words, word_result));
                EXPECT_EQ(contrast(word_sums), contrast(word_result));
                return true;
            });
        }
}

} // namespace

namespace {

// A stream over samples in memory that checks how the enhancement reads
// it: every pass from the top, each row once and in order, to the end.
template <class Samples>
struct CheckedStream {
    cli::RowStream<typename Samples::value_type> stream;
    int passes = 0;
    std::int64_t next = -1; // the next row of the pass; -1 between passes
    bool in_order = true;

    CheckedStream(const Samples& samples, Size s)
    {
        stream.width = s.width;
        stream.height = s.height;
        stream.begin_pass = [this] {
            in_order = in_order && next == -1;
            next = 0;
            ++passes;
        };
        stream.read = [this, &samples, s](typename Samples::value_type* rows, std::int64_t count) {
            in_order = in_order && next >= 0 && count > 0 && next + count <= s.height;
            if (!in_order)
                return;
            std::copy_n(samples.begin() + next * s.width, count * s.width, rows);
            next += count;
        };
        stream.end_pass = [this, s] {
            in_order = in_order && next == s.height;
            next = -1;
        };
    }
};

// The enhancement over a stream in bands of 1, 2, 4 and more rows gives
// the whole image's result and measures, bit for bit: the filter's reach
// (8 rows up, 8 columns each side) and the variance's (3 each way) meet
// the band boundaries and the image's edges, images are narrower and
// shorter than 9 and one row high, and median ties spread across bands.
TEST(TileRun, StreamedBandsMatchTheWholeImage)
{
    const Size sizes[] = {{1, 1}, {5, 1}, {9, 2}, {3, 8}, {8, 9}, {20, 17}, {513, 40}, {37, 21}, {600, 3}};
    std::uint32_t seed = 11;
    for (const Size s : sizes)
        for (const Content content : kContents)
            for (const float alpha : {0.0f, 0.6f})
                for (const std::int32_t band_rows : {1, 2, 4, 9, 33, 1000}) {
                    SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << ", content "
                                                    << static_cast<int>(content) << ", alpha " << alpha
                                                    << ", bands of " << band_rows);
                    const auto check = [&](const auto& samples, const auto& whole, double peak) {
                        using Samples = std::decay_t<decltype(samples)>;
                        CheckedStream<Samples> checked(samples, s);
                        Samples rows;
                        const MeasureSums sums = cli::enhance_in_bands(
                            checked.stream, alpha, band_rows,
                            [&](const typename Samples::value_type* band, std::int32_t count) {
                                rows.insert(rows.end(), band, band + plane_size(s.width, count));
                            });
                        EXPECT_TRUE(rows == whole);
                        EXPECT_TRUE(checked.in_order);
                        EXPECT_GE(checked.passes, alpha > 0.0f ? 2 : 3);
                        EXPECT_EQ(psnr(sums, peak), psnr(samples, whole));
                        EXPECT_EQ(contrast(sums), contrast(whole));
                    };
                    const Plane bytes_plane = make_plane(s, content, 255, seed++);
                    check(samples_of<BytePlane>(bytes_plane),
                          cli::enhance_for_alpha(bytes_plane, s.width, s.height, alpha), 255.0);
                    const Plane words_plane = make_plane(s, content, 65535, seed++);
                    check(samples_of<WordPlane>(words_plane),
                          cli::enhance_words_for_alpha(words_plane, s.width, s.height, alpha), 65535.0);
                }
}

} // namespace
