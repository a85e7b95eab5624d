// The tiled enhancement against the whole-image one, bit for bit: random
// images of many sizes (1 x 1 and below the halo included) cut into random
// tilings, every tile reading only its own source area. ctest runs this file
// once per kernel path (FRACENHANCE_KERNELS=scalar, sse2, avx2).
#include <fracenhance/adaptive_order.hpp>
#include <fracenhance/tiled.hpp>
#include "support/test_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <type_traits>

using namespace fracenhance;

namespace {

// Cut points of one axis: 0, some random interior ones, n.
std::vector<std::int32_t> random_cuts(std::int32_t n, std::mt19937& rng)
{
    std::uniform_int_distribution<std::int32_t> pick(1, std::max(1, n - 1));
    std::uniform_int_distribution<int> how_many(0, std::min(5, n - 1));
    std::set<std::int32_t> cuts{0, n};
    for (int i = how_many(rng); i > 0; --i)
        cuts.insert(pick(rng));
    return {cuts.begin(), cuts.end()};
}

struct Tiling {
    std::vector<std::int32_t> columns, rows;
};

// Each tile's source: a copy of just its source area, so a read outside it
// is a read outside an allocation.
struct OwnedSource {
    std::vector<float> samples;
    TileSource source;
};

OwnedSource source_for(const Plane& whole, std::int32_t width, std::int32_t height, const TileArea& tile)
{
    OwnedSource o;
    o.source.area = tile_source_area(tile, width, height);
    o.source.whole_width = width;
    o.source.whole_height = height;
    o.source.row_stride = o.source.area.width;
    for (std::int64_t y = o.source.area.y; y < o.source.area.y + o.source.area.height; ++y)
        for (std::int64_t x = o.source.area.x; x < o.source.area.x + o.source.area.width; ++x)
            o.samples.push_back(whole[static_cast<std::size_t>(y * width + x)]);
    o.source.samples = o.samples.data();
    return o;
}

using TileMagnitudes = std::function<Plane(const TileSource&, const TileArea&)>;

// The tile's results at the depth of Result: bytes or 16-bit words.
template <class Result>
Result stretch_tile_as(const Plane& magnitudes, const MagnitudeRange& range)
{
    if constexpr (std::is_same_v<Result, WordPlane>)
        return stretch_tile_words(magnitudes, range);
    else
        return stretch_tile(magnitudes, range);
}

// Two passes over the tiles, as a distributed engine runs them: the range
// of all magnitudes, then every tile stretched and put in its place.
template <class Result>
Result enhance_by_tiles(const Plane& src, std::int32_t width, std::int32_t height, const Tiling& tiling,
                        const TileMagnitudes& magnitudes)
{
    std::vector<TileArea> tiles;
    for (std::size_t r = 0; r + 1 < tiling.rows.size(); ++r)
        for (std::size_t c = 0; c + 1 < tiling.columns.size(); ++c)
            tiles.push_back({tiling.columns[c], tiling.rows[r], tiling.columns[c + 1] - tiling.columns[c],
                             tiling.rows[r + 1] - tiling.rows[r]});
    MagnitudeRange range;
    for (const TileArea& t : tiles)
        range = merge_ranges(range, magnitude_range(magnitudes(source_for(src, width, height, t).source, t)));
    Result out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    for (const TileArea& t : tiles) {
        const Result part = stretch_tile_as<Result>(magnitudes(source_for(src, width, height, t).source, t), range);
        for (std::int32_t y = 0; y < t.height; ++y)
            std::copy_n(part.begin() + y * t.width, t.width,
                        out.begin() + (t.y + y) * static_cast<std::int64_t>(width) + t.x);
    }
    return out;
}

float median_by_tiles(const Plane& src, std::int32_t width, std::int32_t height, const Tiling& tiling)
{
    std::vector<TileArea> tiles;
    for (std::size_t r = 0; r + 1 < tiling.rows.size(); ++r)
        for (std::size_t c = 0; c + 1 < tiling.columns.size(); ++c)
            tiles.push_back({tiling.columns[c], tiling.rows[r], tiling.columns[c + 1] - tiling.columns[c],
                             tiling.rows[r + 1] - tiling.rows[r]});
    const auto variance = [&](const TileArea& t) { return tile_variance(source_for(src, width, height, t).source, t); };
    Histogram upper(kHistogramBins, 0);
    for (const TileArea& t : tiles)
        add_histogram(upper, upper_bits_histogram(variance(t)));
    const MedianBucket bucket = median_bucket(upper);
    Histogram lower(kHistogramBins, 0);
    for (const TileArea& t : tiles)
        add_histogram(lower, lower_bits_histogram(variance(t), bucket));
    return median_from_lower(bucket, lower);
}

struct Case {
    std::int32_t width, height;
};

std::vector<Case> cases()
{
    std::vector<Case> c;
    for (std::int32_t h = 1; h <= 10; h += 3)
        for (std::int32_t w = 1; w <= 10; ++w)
            c.push_back({w, h});
    for (const Case s : {Case{17, 9}, Case{9, 17}, Case{40, 33}, Case{131, 7}, Case{3, 120}, Case{97, 61}})
        c.push_back(s);
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::int32_t> side(1, 90);
    for (int i = 0; i < 16; ++i)
        c.push_back({side(rng), side(rng)});
    return c;
}

// Whole grey values up to 255 take the sliding variance sums; fractional
// ones and 16-bit values (whose squares single precision does not sum
// exactly) the direct sums, in tiles as in the whole image.
enum class Values { Bytes, Fractional, Words };
constexpr Values kValues[] = {Values::Bytes, Values::Fractional, Values::Words};

Plane test_plane(const Case& s, Values values, std::uint32_t seed)
{
    Plane p = random_grey_plane(s.width, s.height, seed);
    if (values == Values::Fractional)
        for (float& v : p)
            v = v * 0.37f + 0.125f;
    if (values == Values::Words) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> word(0, 65535);
        for (float& v : p)
            v = static_cast<float>(word(rng));
    }
    return p;
}

TEST(Tiled, ReflectCoordinateIsTheImageMirror)
{
    for (std::int32_t n = 1; n <= 20; ++n)
        for (std::int32_t i = -60; i <= 60; ++i)
            ASSERT_EQ(reflect_coordinate(i, n), reflect_index(i, n)) << i << " in " << n;
    const std::int64_t huge = std::int64_t{5} << 31;
    EXPECT_EQ(reflect_coordinate(huge, huge), huge - 2);
    EXPECT_EQ(reflect_coordinate(-3, huge), 3);
}

// The many small tiles run on one thread: a full team for each would spend
// the test's time waking threads. ThreadCountsGiveTheSameTile covers teams.
class TiledOnOneThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        threads_ = omp_get_max_threads();
        omp_set_num_threads(1);
    }
    void TearDown() override { omp_set_num_threads(threads_); }

private:
    int threads_ = 1;
};

// Every kind of values at both depths: 8-bit grey stretched onto 16 bits
// is what --depth 16 gives an 8-bit file.
TEST_F(TiledOnOneThread, FixedEqualsTheWholeImage)
{
    std::mt19937 rng(7);
    std::uint32_t seed = 1;
    for (const Case s : cases())
        for (const Values values : kValues)
            for (const float alpha : {0.35f, 0.9f, 1.5f}) {
                const Plane src = test_plane(s, values, seed++);
                const Tiling tiling{random_cuts(s.width, rng), random_cuts(s.height, rng)};
                const TileMagnitudes magnitudes = [alpha](const TileSource& so, const TileArea& t) {
                    return tile_magnitudes_fixed(so, t, alpha);
                };
                SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " values "
                                                << static_cast<int>(values) << " alpha " << alpha);
                ASSERT_EQ(enhance_fixed(src, s.width, s.height, alpha, 9),
                          enhance_by_tiles<BytePlane>(src, s.width, s.height, tiling, magnitudes));
                ASSERT_EQ(enhance_fixed_words(src, s.width, s.height, alpha, 9),
                          enhance_by_tiles<WordPlane>(src, s.width, s.height, tiling, magnitudes));
            }
}

TEST_F(TiledOnOneThread, AdaptiveMedianAndBytesEqualTheWholeImage)
{
    std::mt19937 rng(11);
    std::uint32_t seed = 100;
    for (const Case s : cases())
        for (const Values values : kValues)
            for (int repeat = 0; repeat < 2; ++repeat) {
                const Plane src = test_plane(s, values, seed++);
                const Tiling tiling{random_cuts(s.width, rng), random_cuts(s.height, rng)};
                SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " values "
                                                << static_cast<int>(values));
                const float median = median_by_tiles(src, s.width, s.height, tiling);
                ASSERT_EQ(median, positive_median(local_variance(src, s.width, s.height, 7)));
                // The second repeat hands each tile the variances counted for the median.
                const TileMagnitudes magnitudes = [median, repeat](const TileSource& so, const TileArea& t) {
                    return repeat == 0 ? tile_magnitudes_adaptive(so, t, median)
                                       : tile_magnitudes_adaptive(so, t, median, tile_variance(so, t));
                };
                ASSERT_EQ(enhance_adaptive(src, s.width, s.height, 7, 0.3f, 0.9f, 9),
                          enhance_by_tiles<BytePlane>(src, s.width, s.height, tiling, magnitudes));
                ASSERT_EQ(enhance_adaptive_words(src, s.width, s.height, 7, 0.3f, 0.9f, 9),
                          enhance_by_tiles<WordPlane>(src, s.width, s.height, tiling, magnitudes));
            }
}

// Large planes are counted into several histograms at once: the counts must
// be those of the plain definition, runs of one value, zeros, negatives, NaN
// and a ragged end included.
TEST(Tiled, UpperBitsCountTheDefinition)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> any(-10.0f, 1e6f);
    for (const std::size_t n : {std::size_t{1000}, (std::size_t{1} << 20) - 1, (std::size_t{1} << 20) + 3}) {
        Plane variance(n);
        for (std::size_t i = 0; i < n;) {
            const float v = i % 7 == 0 ? 0.0f : i % 11 == 0 ? __builtin_nanf("") : any(rng);
            for (std::size_t run = 1 + rng() % 40; run > 0 && i < n; --run)
                variance[i++] = v;
        }
        Histogram expected(kHistogramBins, 0);
        for (const float v : variance) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            if (v > 0.0f)
                ++expected[bits >> 16];
        }
        Histogram counts(kHistogramBins, 0);
        counts[5] = 7; // counts add to what is there
        count_upper_bits(variance, counts);
        expected[5] += 7;
        ASSERT_EQ(expected, counts) << n;
    }
}

TEST(Tiled, ThreadCountsGiveTheSameTile)
{
    const Case s{70, 45};
    const Plane src = test_plane(s, Values::Bytes, 5);
    const TileArea tile{10, 12, 50, 30};
    const OwnedSource o = source_for(src, s.width, s.height, tile);
    const Plane one = with_threads(1, [&] { return tile_magnitudes_adaptive(o.source, tile, 300.0f); });
    for (const int threads : {2, 3, 0}) {
        const Plane many = with_threads(threads, [&] { return tile_magnitudes_adaptive(o.source, tile, 300.0f); });
        ASSERT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float))) << threads;
    }
}

// A tile whose coordinates pass 2^32 reads the same neighbours as the same
// samples at the right edge of a small image.
TEST(Tiled, WholeImageCoordinatesBeyond32Bits)
{
    const std::int32_t width = 40, height = 12;
    const Plane small = test_plane({width, height}, Values::Bytes, 9);
    const TileArea small_tile{20, 0, 20, height};
    const OwnedSource small_source = source_for(small, width, height, small_tile);

    TileSource far = small_source.source;
    const std::int64_t whole_width = (std::int64_t{1} << 32) + 5;
    const std::int64_t shift = whole_width - width;
    far.whole_width = whole_width;
    far.area.x += shift;
    const TileArea far_tile{small_tile.x + shift, 0, small_tile.width, height};
    ASSERT_EQ(tile_source_area(far_tile, whole_width, height).x, far.area.x);
    for (const float alpha : {0.4f, 1.2f}) {
        const Plane a = tile_magnitudes_fixed(small_source.source, small_tile, alpha);
        const Plane b = tile_magnitudes_fixed(far, far_tile, alpha);
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    }
}

TEST(Tiled, RefusesTilesAndSourcesThatDoNotFit)
{
    const Plane src = test_plane({20, 20}, Values::Bytes, 3);
    const TileArea tile{4, 4, 8, 8};
    OwnedSource o = source_for(src, 20, 20, tile);
    EXPECT_THROW(tile_source_area({15, 0, 6, 4}, 20, 20), std::invalid_argument);
    EXPECT_THROW(tile_source_area({0, 0, 0, 4}, 20, 20), std::invalid_argument);
    EXPECT_THROW(tile_magnitudes_fixed(o.source, {4, 9, 8, 8}, 0.5f), std::invalid_argument);
    Histogram short_histogram(10, 0);
    EXPECT_THROW(median_bucket(short_histogram), std::invalid_argument);
}

} // namespace
