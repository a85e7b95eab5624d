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
