// The fast code against the literal reference, bit for bit, on random images
// of many sizes (every size below 10 in each direction included), at several
// thread counts. ctest runs this file once per kernel path
// (FRACENHANCE_KERNELS=scalar, sse2, avx2).
#include <fracenhance/adaptive_order.hpp>
#include "adaptive_order/level_table.hpp"
#include "kernels/kernels.hpp"
#include "kernels/row_ring.hpp"
#include "equivalence/literal_reference.hpp"
#include "support/test_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>

using namespace fracenhance;
using namespace fracenhance::kernels;

namespace {

struct Size {
    std::int32_t width, height;
};

std::vector<Size> test_sizes()
{
    std::vector<Size> sizes;
    for (std::int32_t h = 1; h <= 10; ++h)
        for (std::int32_t w = 1; w <= 10; ++w)
            sizes.push_back({w, h});
    for (const Size s : {Size{13, 17}, Size{31, 7}, Size{7, 31}, Size{16, 16}, Size{17, 9}, Size{64, 64},
                         Size{97, 101}, Size{257, 19}, Size{19, 257}, Size{211, 143}, Size{1031, 5},
                         Size{1030, 41}})
        sizes.push_back(s);
    return sizes;
}

enum class Values { Grey, WideWhole, Arbitrary };

Plane make_plane(Size s, Values kind, std::uint32_t seed)
{
    if (kind == Values::Grey)
        return random_grey_plane(s.width, s.height, seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> whole(-300, 300);
    std::uniform_real_distribution<float> real(-40.0f, 300.0f);
    Plane p(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height));
    for (float& v : p)
        v = kind == Values::WideWhole ? static_cast<float>(whole(rng)) : real(rng);
    return p;
}

template <class A, class B>
bool same_bits(const A& a, const B& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

const int kThreadCounts[] = {1, 2, 3, 0};

TEST(KernelPath, EnvironmentSelectsThePath)
{
    const char* forced = std::getenv("FRACENHANCE_KERNELS");
    if (!forced)
        GTEST_SKIP() << "FRACENHANCE_KERNELS not set";
    const std::string want = forced;
    if (want == "avx2" && !avx2_path())
        GTEST_SKIP() << "this CPU has no AVX2";
    EXPECT_EQ(std::string(kernel_path().name), want);
}

TEST(Equivalence, FixedOrderAndItsPlanes)
{
    const float orders[] = {0.05f, 0.3f, 0.6f, 0.9f, 1.0f, 1.5f, 2.5f};
    std::uint32_t seed = 1;
    for (const Size s : test_sizes()) {
        for (const Values kind : {Values::Grey, Values::Arbitrary}) {
            const Plane src = make_plane(s, kind, seed++);
            const float alpha = orders[seed % 7];
            const Weights w = gl_weights(alpha, 9);
            ASSERT_TRUE(same_bits(w, reference::gl_weights(alpha, 9)));

            // The reference runs on one thread: thousands of tiny parallel
            // regions would cost more than the arithmetic.
            reference::Plane ref_planes[4];
            for (int d = 0; d < 4; ++d)
                ref_planes[d] = with_threads(1, [&] { return reference::directional_difference(src, s.width, s.height, w, d); });
            const reference::Plane ref_magnitude =
                reference::directional_magnitude(ref_planes[0], ref_planes[1], ref_planes[2], ref_planes[3]);
            const BytePlane ref_bytes = reference::normalize_to_bytes(ref_magnitude);

            for (const int threads : kThreadCounts) {
                SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " alpha " << alpha << " threads "
                                                << threads << (kind == Values::Grey ? " grey" : " arbitrary"));
                Plane planes[4];
                with_threads(threads, [&] {
                    for (int d = 0; d < 4; ++d)
                        directional_difference(src, planes[d], s.width, s.height, w, static_cast<Direction>(d));
                    return 0;
                });
                for (int d = 0; d < 4; ++d)
                    ASSERT_TRUE(same_bits(planes[d], ref_planes[d])) << "direction " << d;
                const Plane magnitude = directional_magnitude(planes[0], planes[1], planes[2], planes[3]);
                ASSERT_TRUE(same_bits(magnitude, ref_magnitude));
                ASSERT_EQ(with_threads(threads, [&] { return normalize_to_bytes(magnitude); }), ref_bytes);
                ASSERT_EQ(with_threads(threads, [&] { return enhance_fixed(src, s.width, s.height, alpha, 9); }),
                          ref_bytes);
                ASSERT_EQ(with_threads(threads,
                                       [&] { return enhance_fixed(Plane(src), s.width, s.height, alpha, 9); }),
                          ref_bytes);
            }
        }
    }
}

// The enhancement written over its source, on images tall enough for
// several chunks of several bands at every thread count, and wide enough
// for several strips, a last strip narrower than the mirrored margin
// included (1030, 4100), at widths whose rows alias in the cache and not.
TEST(Equivalence, FixedOrderOverItsSource)
{
    std::uint32_t seed = 500;
    for (const Size s : {Size{1030, 800}, Size{520, 97}, Size{4100, 40}, Size{9, 1000}}) {
        const Plane src = make_plane(s, Values::Arbitrary, seed++);
        const BytePlane want = with_threads(1, [&] { return reference::enhance_fixed(src, s.width, s.height, 0.6f, 9); });
        for (const int threads : {1, 2, 3, 7, 0}) {
            Plane taken = src;
            EXPECT_EQ(with_threads(threads,
                                   [&] { return enhance_fixed(std::move(taken), s.width, s.height, 0.6f, 9); }),
                      want)
                << s.width << "x" << s.height << ", threads " << threads;
            EXPECT_TRUE(taken.empty());
        }
    }
}

TEST(Equivalence, AdaptiveOrderAndItsPlanes)
{
    struct Setting {
        std::int32_t window;
        float alpha_min, alpha_max;
    };
    // The tool's setting, the largest window summed exactly by columns and
    // the first that is not, a small window, and a wider order range.
    const Setting settings[] = {{7, 0.3f, 0.9f}, {15, 0.3f, 0.9f}, {17, 0.3f, 0.9f}, {3, 0.3f, 0.9f},
                                {7, 0.05f, 2.5f}};
    std::uint32_t seed = 1000;
    for (const Size s : test_sizes()) {
        for (const Values kind : {Values::Grey, Values::WideWhole, Values::Arbitrary}) {
            const Plane src = make_plane(s, kind, seed++);
            const Setting c = settings[seed % 5];
            const reference::Plane ref_variance =
                with_threads(1, [&] { return reference::local_variance(src, s.width, s.height, c.window); });
            const reference::Plane ref_orders = with_threads(
                1, [&] { return reference::order_map(src, s.width, s.height, c.window, c.alpha_min, c.alpha_max); });
            const BytePlane ref_bytes = with_threads(1, [&] {
                return reference::enhance_adaptive(src, s.width, s.height, c.window, c.alpha_min, c.alpha_max, 9);
            });
            for (const int threads : kThreadCounts) {
                SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " window " << c.window << " range "
                                                << c.alpha_min << ".." << c.alpha_max << " threads " << threads
                                                << " values " << static_cast<int>(kind));
                ASSERT_TRUE(same_bits(
                    with_threads(threads, [&] { return local_variance(src, s.width, s.height, c.window); }),
                    ref_variance));
                ASSERT_TRUE(same_bits(with_threads(threads,
                                                   [&] {
                                                       return order_map(src, s.width, s.height, c.window,
                                                                        c.alpha_min, c.alpha_max);
                                                   }),
                                      ref_orders));
                ASSERT_EQ(with_threads(threads,
                                       [&] {
                                           return enhance_adaptive(src, s.width, s.height, c.window, c.alpha_min,
                                                                   c.alpha_max, 9);
                                       }),
                          ref_bytes);
            }
        }
    }
}

TEST(Equivalence, PositiveMedianWhereTiesMeetTheBracket)
{
    // The upper median of the positive values against a full sort, on
    // values whose ties fall on and inside the sample's bracket, over one
    // block and many, at every thread count.
    struct Case {
        const char* name;
        std::size_t size;
        int distinct;  // positive values drawn from 1 .. distinct, times 0.37; 0: one, -1: none
        int zero_one_in; // a value is 0 with chance 1 / zero_one_in; 0: never
    };
    const Case cases[] = {{"one value", 1, 1, 0},           {"below nine", 8, 3, 3},
                          {"all equal", 300001, 1, 0},      {"two distinct", 300001, 2, 0},
                          {"few distinct, half zero", 300001, 7, 2}, {"many distinct", 300001, 1 << 20, 3},
                          {"one positive", 300001, 0, 0},           {"none positive", 300001, -1, 0}};
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        Plane values(c.size, 0.0f);
        if (c.distinct < 0) {
            for (const int threads : kThreadCounts)
                EXPECT_EQ(with_threads(threads, [&] { return positive_median(values); }), 1.0f)
                    << c.name << ", threads " << threads;
            continue;
        }
        if (c.distinct == 0) {
            values[c.size / 3] = 2.5f;
        } else {
            std::uniform_int_distribution<int> pick(1, c.distinct);
            for (float& v : values)
                v = c.zero_one_in > 0 && rng() % static_cast<unsigned>(c.zero_one_in) == 0
                        ? 0.0f
                        : static_cast<float>(pick(rng)) * 0.37f;
        }
        std::vector<float> positive;
        std::copy_if(values.begin(), values.end(), std::back_inserter(positive), [](float v) { return v > 0.0f; });
        std::sort(positive.begin(), positive.end());
        for (const int threads : kThreadCounts)
            EXPECT_EQ(with_threads(threads, [&] { return positive_median(values); }), positive[positive.size() / 2])
                << c.name << ", threads " << threads;

        // The copy of the values inside a bracket whose ends are tied
        // values, on every path the binary has, against the plain path.
        const float lo = positive[positive.size() / 3], hi = positive[positive.size() * 2 / 3];
        const auto n = static_cast<std::int32_t>(values.size());
        std::vector<float> want(values.size() + 1, -1.0f), got = want;
        const std::int32_t m = scalar_path().adaptive.copy_between(values.data(), n, lo, hi, want.data());
        BracketCounts want_counts;
        scalar_path().adaptive.count_bracket(values.data(), n, lo, hi, want_counts);
        const auto same_counts = [](const BracketCounts& a, const BracketCounts& b) {
            return a.below == b.below && a.at_lo == b.at_lo && a.between == b.between && a.at_hi == b.at_hi &&
                   a.above == b.above;
        };
        for (const KernelPath* path : {sse2_path(), avx2_path()}) {
            if (!path)
                continue;
            std::fill(got.begin(), got.end(), -1.0f);
            EXPECT_EQ(path->adaptive.copy_between(values.data(), n, lo, hi, got.data()), m) << c.name;
            EXPECT_EQ(got, want) << c.name << ", " << path->name;
            // The counts alone, and the counts with the same copy.
            BracketCounts counts, tallied;
            path->adaptive.count_bracket(values.data(), n, lo, hi, counts);
            EXPECT_TRUE(same_counts(counts, want_counts)) << c.name << ", " << path->name;
            std::fill(got.begin(), got.end(), -1.0f);
            EXPECT_EQ(path->adaptive.tally_bracket(values.data(), n, lo, hi, tallied, got.data()), m) << c.name;
            EXPECT_TRUE(same_counts(tallied, want_counts)) << c.name << ", " << path->name;
            EXPECT_EQ(got, want) << c.name << ", " << path->name << ", tallied";
        }
    }
}

TEST(Equivalence, OtherTapCountsAndNonFiniteOrders)
{
    const Size s{23, 18};
    const Plane src = make_plane(s, Values::Grey, 77);
    for (const std::int32_t count : {1, 4, 12}) {
        const BytePlane want = reference::enhance_fixed(src, s.width, s.height, 0.7f, count);
        EXPECT_EQ(enhance_fixed(src, s.width, s.height, 0.7f, count), want) << count << " taps";
        Plane taken = src;
        EXPECT_EQ(enhance_fixed(std::move(taken), s.width, s.height, 0.7f, count), want) << count << " taps, taken";
        EXPECT_TRUE(taken.empty());
    }
    EXPECT_EQ(enhance_adaptive(src, s.width, s.height, 7, 0.3f, 0.9f, 5),
              reference::enhance_adaptive(src, s.width, s.height, 7, 0.3f, 0.9f, 5));
    for (const float alpha :
         {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e30f, 40.0f}) {
        const BytePlane want = reference::enhance_fixed(src, s.width, s.height, alpha, 9);
        EXPECT_EQ(enhance_fixed(src, s.width, s.height, alpha, 9), want) << alpha;
        EXPECT_EQ(enhance_fixed(Plane(src), s.width, s.height, alpha, 9), want) << alpha << ", taken";
    }
}

TEST(Equivalence, StretchRoundsHalvesAwayFromZeroOnEveryPath)
{
    // Values whose scaled position lands on, just below and just above
    // halves, plus non-finite ones; lo = 0 and hi = 255 make t close to v.
    Plane values = {0.0f, 255.0f, std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity()};
    for (int k = 0; k <= 510; ++k) {
        const float half = static_cast<float>(k) * 0.5f;
        values.push_back(half);
        values.push_back(std::nextafter(half, 0.0f));
        values.push_back(std::nextafter(half, 255.0f));
    }
    const BytePlane expected = reference::normalize_to_bytes(values);
    EXPECT_EQ(normalize_to_bytes(values), expected);
    const auto lo = 0.0f, range = 255.0f;
    for (const KernelPath* path : {&scalar_path(), sse2_path(), avx2_path()}) {
        if (!path)
            continue;
        BytePlane bytes(values.size());
        path->filter.stretch_row(values.data(), static_cast<std::int32_t>(values.size()), lo, range, bytes.data());
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (std::isfinite(values[i])) {
                ASSERT_EQ(bytes[i], expected[i]) << path->name << " value " << values[i];
            }
        }
    }
}

// The vector min/max passes NaN over by the operand order of min and max,
// and takes a call again one value at a time when its lanes met an
// infinity: one special value anywhere in the body or the tail of rows of
// every length up to four vectors, folded into an empty and a given range.
TEST(Equivalence, FiniteMinMaxOnEveryPath)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f, 1e38f};
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> value(-50.0f, 300.0f);
    for (const KernelPath* path : {&scalar_path(), sse2_path(), avx2_path()}) {
        if (!path)
            continue;
        for (std::int32_t n = 0; n <= 33; ++n) {
            for (const float special : specials) {
                for (std::int32_t at = 0; at < std::max(n, 1); ++at) {
                    std::vector<float> v(static_cast<std::size_t>(n));
                    for (float& x : v)
                        x = value(rng);
                    if (n > 0)
                        v[static_cast<std::size_t>(at)] = special;
                    for (const std::pair<float, float>& start : {std::pair{inf, -inf}, std::pair{-7.0f, 20.0f}}) {
                        std::pair<float, float> want = start;
                        for (const float x : v) {
                            if (std::isfinite(x)) {
                                want.first = std::min(want.first, x);
                                want.second = std::max(want.second, x);
                            }
                        }
                        std::pair<float, float> got = start;
                        path->filter.finite_min_max(v.data(), n, got.first, got.second);
                        ASSERT_EQ(got.first, want.first) << path->name << " n " << n << " special " << special << " at " << at;
                        ASSERT_EQ(got.second, want.second) << path->name << " n " << n << " special " << special << " at " << at;
                    }
                }
            }
        }
    }
}

// Sources so large that sums of squares overflow give infinite magnitudes
// in some rows, which take no part in the range.
TEST(Equivalence, FixedOrderWhoseMagnitudesOverflow)
{
    const Size s{77, 29};
    Plane src = make_plane(s, Values::Grey, 31);
    for (std::size_t i = 0; i < src.size(); i += 97)
        src[i] = 3e37f;
    const BytePlane want = with_threads(1, [&] { return reference::enhance_fixed(src, s.width, s.height, 0.6f, 9); });
    ASSERT_NE(std::count(want.begin(), want.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(want.size()));
    for (const int threads : kThreadCounts) {
        EXPECT_EQ(with_threads(threads, [&] { return enhance_fixed(src, s.width, s.height, 0.6f, 9); }), want)
            << threads << " threads";
        EXPECT_EQ(with_threads(threads, [&] { return enhance_fixed(Plane(src), s.width, s.height, 0.6f, 9); }),
                  want)
            << threads << " threads, taken";
    }
}

// The vector stretch multiplies by 255 / range where the product is far
// enough from every half to round like the quotient: values whose position
// lies just outside and just inside that margin around halves, for ranges
// large, small and awkward, on every path against the plain one.
TEST(Equivalence, StretchByProductsRoundsLikeTheQuotient)
{
    std::mt19937 rng(2024);
    for (const float range : {255.0f, 1.0f, 3.3e5f, 7.77e-3f, 1.1e-8f, 1e30f, 97.3f}) {
        for (const float lo : {0.0f, 12.5f, -3.0f}) {
            std::vector<float> values;
            std::uniform_real_distribution<float> offset(-4e-4f, 4e-4f);
            for (int b = 0; b < 255; ++b)
                for (int j = 0; j < 8; ++j) {
                    const float t = static_cast<float>(b) + 0.5f + offset(rng);
                    values.push_back(lo + t / 255.0f * range);
                }
            std::uniform_real_distribution<float> anywhere(0.0f, 1.0f);
            for (int j = 0; j < 2000; ++j)
                values.push_back(lo + anywhere(rng) * range);
            values.push_back(lo);
            values.push_back(lo + range);
            const auto n = static_cast<std::int32_t>(values.size());
            BytePlane want(values.size()), got(values.size());
            scalar_path().filter.stretch_row(values.data(), n, lo, range, want.data());
            for (const KernelPath* path : {sse2_path(), avx2_path()}) {
                if (!path)
                    continue;
                path->filter.stretch_row(values.data(), n, lo, range, got.data());
                for (std::int32_t i = 0; i < n; ++i)
                    ASSERT_EQ(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)])
                        << path->name << " range " << range << " lo " << lo << " value " << values[static_cast<std::size_t>(i)];
            }
        }
    }
}

TEST(Equivalence, EveryPathsRowKernelsOnArbitraryStrips)
{
    // Strips that start and end anywhere, borders included, on every path
    // the binary has, against the scalar kernels.
    std::mt19937 rng(5);
    const Size s{83, 12};
    const Plane src = make_plane(s, Values::Arbitrary, 9);
    // Byte b names level b: order b / 100 and its weights.
    const LevelTable table = level_weight_table(0, 255);
    std::vector<std::uint8_t> level(static_cast<std::size_t>(s.width));
    const Weights w = gl_weights(0.45f, 9);
    const KernelPath& plain = scalar_path();
    for (const KernelPath* path : {sse2_path(), avx2_path()}) {
        if (!path)
            continue;
        for (int trial = 0; trial < 300; ++trial) {
            const std::int32_t y = std::uniform_int_distribution<std::int32_t>(0, s.height - 1)(rng);
            std::int32_t begin = std::uniform_int_distribution<std::int32_t>(0, s.width)(rng);
            std::int32_t end = std::uniform_int_distribution<std::int32_t>(0, s.width)(rng);
            if (begin > end)
                std::swap(begin, end);
            // Level spans of 1 (blocks of one level, broadcast), 8, 16 and
            // 256 values, and two clusters of close levels far apart (rows
            // of the table transposed), with the byte wrapping past 255.
            const int spans[] = {1, 8, 16, 256, 0};
            const int span = spans[trial % 5];
            const int base = std::uniform_int_distribution<int>(0, 255)(rng);
            for (auto& l : level) {
                const int offset = span > 0 ? std::uniform_int_distribution<int>(0, span - 1)(rng)
                                            : std::uniform_int_distribution<int>(0, 7)(rng) + 40 * std::uniform_int_distribution<int>(0, 1)(rng);
                l = static_cast<std::uint8_t>((base + offset) & 0xFF);
            }
            const TapRows rows = tap_rows(src.data(), s.width, s.height, y);
            // The same rows copied with mirrored margins, as the fused
            // schedule reads them where rows alias.
            Plane ring_storage = row_ring_storage(1, s.width);
            RowRing ring = row_ring(ring_storage, 0, s.width);
            const TapRows copies = ring_rows(ring, src.data(), s.width, s.height, y, begin, end);
            std::vector<float> want(static_cast<std::size_t>(s.width), -1.0f), got = want, from_copies = want;
            plain.filter.magnitude_row(rows, w.data(), begin, end, want.data());
            path->filter.magnitude_row(rows, w.data(), begin, end, got.data());
            path->filter.magnitude_row(copies, w.data(), begin, end, from_copies.data());
            ASSERT_TRUE(same_bits(want, got)) << path->name << " fixed " << begin << ".." << end;
            ASSERT_TRUE(same_bits(want, from_copies)) << path->name << " fixed, copies " << begin << ".." << end;
            plain.adaptive.magnitude_row_levels(rows, table, level.data(), begin, end, want.data());
            path->adaptive.magnitude_row_levels(rows, table, level.data(), begin, end, got.data());
            path->adaptive.magnitude_row_levels(copies, table, level.data(), begin, end, from_copies.data());
            ASSERT_TRUE(same_bits(want, got)) << path->name << " levels " << begin << ".." << end << " span " << span;
            ASSERT_TRUE(same_bits(want, from_copies)) << path->name << " levels, copies " << begin << ".." << end;
            for (int d = 0; d < 4; ++d) {
                plain.filter.difference_row(rows, w.data(), static_cast<Direction>(d), begin, end, want.data());
                path->filter.difference_row(rows, w.data(), static_cast<Direction>(d), begin, end, got.data());
                ASSERT_TRUE(same_bits(want, got)) << path->name << " direction " << d;
            }
        }
    }
}

} // namespace

TEST(Equivalence, AdaptiveLevelsBeyondTheExpectedSpan)
{
    // Variances that overflow to infinity give orders that are not numbers,
    // and an order range of more than 256 levels cannot be named by bytes
    // fixed in advance: both take the general route, with the same bytes.
    const Size s{41, 23};
    Plane overflowing = make_plane(s, Values::Grey, 91);
    for (std::size_t i = 0; i < overflowing.size(); i += 7)
        overflowing[i] = 1e19f;
    const Plane grey = make_plane(s, Values::Grey, 92);
    struct Case {
        const char* name;
        const Plane& src;
        float alpha_min, alpha_max;
    };
    for (const Case& c : {Case{"infinite variances", overflowing, 0.3f, 0.9f}, Case{"wide range", grey, 0.0f, 3.0f},
                          Case{"reversed range", grey, 0.9f, 0.3f}}) {
        const BytePlane want = with_threads(
            1, [&] { return reference::enhance_adaptive(c.src, s.width, s.height, 7, c.alpha_min, c.alpha_max, 9); });
        for (const int threads : kThreadCounts)
            EXPECT_EQ(with_threads(threads,
                                   [&] {
                                       return enhance_adaptive(c.src, s.width, s.height, 7, c.alpha_min,
                                                               c.alpha_max, 9);
                                   }),
                      want)
                << c.name << ", threads " << threads;
    }
}

TEST(Equivalence, VarianceLevelsOnEveryPath)
{
    // Levels of orders from variances, against the plain path: random
    // variances around the median, zeros, values that overflow the order's
    // steps, and a window that some levels leave.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> spread(0.0f, 4000.0f);
    Plane variance(1001);
    for (float& v : variance)
        v = spread(rng);
    variance[3] = 0.0f;
    variance[998] = std::numeric_limits<float>::max();
    variance[999] = std::numeric_limits<float>::infinity();
    for (const VarianceLevels levels : {VarianceLevels{611.0f, 0.9f, 0.6f, 28, 92}, VarianceLevels{611.0f, 0.9f, 0.6f, 40, 92},
                                        VarianceLevels{1.0f, 2.5f, 2.45f, 3, 252}}) {
        for (const std::int32_t n : {997, 9, 1000}) {
            // Filled: the kernels write only the first n, and the rest is compared too.
            BytePlane want(variance.size(), 0), got(variance.size(), 0);
            bool want_outside = false;
            scalar_path().adaptive.variance_levels(variance.data(), n, levels, want.data(), want_outside);
            for (const KernelPath* path : {sse2_path(), avx2_path()}) {
                if (!path)
                    continue;
                bool outside = false;
                path->adaptive.variance_levels(variance.data(), n, levels, got.data(), outside);
                EXPECT_EQ(outside, want_outside) << path->name << " " << n << " values, lowest " << levels.lowest;
                if (!want_outside) {
                    EXPECT_EQ(got, want) << path->name << " " << n << " values, lowest " << levels.lowest;
                }
            }
        }
    }
}

namespace {

// Every value positive: the median is the upper middle of the sorted
// values, at every thread count.
void expect_median_of_the_sorted_values(const Plane& values)
{
    std::vector<float> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    for (const int threads : kThreadCounts)
        EXPECT_EQ(with_threads(threads, [&] { return positive_median(values); }), sorted[sorted.size() / 2])
            << "threads " << threads;
}

} // namespace

TEST(Equivalence, PositiveMedianWhereTheMiddleValuesCluster)
{
    // The values about the median all in the first third of the plane: the
    // thread that reads it collects more of them than its share of the
    // sample foretold (at three threads, more than it has room for).
    const std::size_t third = 1000000;
    Plane values(3 * third);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> middle(1.0f, 2.0f);
    for (std::size_t i = 0; i < third; ++i) {
        values[i] = middle(rng);
        values[third + i] = 0.5f;
        values[2 * third + i] = 3.0f;
    }
    expect_median_of_the_sorted_values(values);
}

TEST(Equivalence, PositiveMedianOfValuesSpreadOverManyOctaves)
{
    // Values from 2^-28 to 2^28, evenly in their logarithm: the bracket
    // spans so many bit patterns that the values inside it are narrowed
    // in three rounds of buckets; a tenth of them tied, away from the median.
    Plane values(3000000);
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> exponent(-28.0f, 28.0f);
    for (float& v : values)
        v = rng() % 10 == 0 ? 1024.0f : std::exp2(exponent(rng));
    expect_median_of_the_sorted_values(values);
}

TEST(Equivalence, LocalVarianceWithOneSampleThatIsNotWholeGrey)
{
    // One sample far down the image that is not a whole grey value: the rows
    // that slide into the column sums find it, and every row takes the
    // direct sums.
    const Size s{67, 200};
    for (const float odd : {0.1f, 4097.3f, -300.0f}) {
        Plane src = make_plane(s, Values::Grey, 31);
        src[150 * static_cast<std::size_t>(s.width) + 20] = odd;
        const reference::Plane want = with_threads(1, [&] { return reference::local_variance(src, s.width, s.height, 7); });
        for (const int threads : kThreadCounts)
            EXPECT_TRUE(same_bits(with_threads(threads, [&] { return local_variance(src, s.width, s.height, 7); }), want))
                << odd << ", threads " << threads;
    }
}
