/*
 * Exercises the fractional-order filter from its weights to the finished picture, largely against
 * values worked out by hand. The steps form one path: gl_weights turns an order into taps,
 * directional_difference applies them along one direction with mirrored borders,
 * directional_magnitude joins four directions, and normalize_to_bytes stretches the result to
 * 0..255. enhance_fixed covers that path in one call, so several tests run it beside the separate
 * steps.
 */
#include <fracenhance/fractional_filter.hpp>

#include "equivalence/literal_reference.hpp"
#include "support/test_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace fracenhance;

namespace {

std::uint32_t bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

TEST(GlWeights, ExactValuesForHalfFirstAndSecondOrder)
{
    // The expected weights follow w[k] = w[k-1] * (k - 1 - alpha) / k. For order 0.5, w[2] = -0.5
    // * 0.5 / 2 = -0.125. At a whole order a factor becomes zero and ends the series, as in w[2] =
    // -1 * 0 / 2 for order 1.
    const struct {
        float alpha;
        Weights expected;
    } cases[] = {
        {0.5f, {1.0f, -0.5f, -0.125f, -0.0625f, -0.0390625f, -0.02734375f, -0.0205078125f, -0.01611328125f,
                -0.013092041015625f}},
        {1.0f, {1.0f, -1.0f, 0, 0, 0, 0, 0, 0, 0}},
        {2.0f, {1.0f, -2.0f, 1.0f, 0, 0, 0, 0, 0, 0}},
        {0.0f, {1.0f, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const Weights w = gl_weights(c.alpha, 9);
        ASSERT_EQ(w.size(), 9u);
        for (std::size_t k = 0; k < 9; ++k)
            EXPECT_EQ(w[k], c.expected[k]) << "alpha " << c.alpha << " tap " << k;
    }
    EXPECT_EQ(gl_weights(0.7f, 1), Weights{1.0f});
}

TEST(ReflectIndex, SingleMirrorAndRepeatedMirrorForSmallExtents)
{
    // Mirroring has the period 2 * (n - 1) and does not repeat the edge sample: for n = 5 the
    // period is 8, so 6 becomes 8 - 6 = 2.
    EXPECT_EQ(reflect_index(-1, 5), 1);
    EXPECT_EQ(reflect_index(-2, 5), 2);
    EXPECT_EQ(reflect_index(5, 5), 3);
    EXPECT_EQ(reflect_index(6, 5), 2);
    EXPECT_EQ(reflect_index(8, 5), 0);  // beyond one mirror: 8 -> 0
    EXPECT_EQ(reflect_index(-4, 3), 0); // -4 -> 4 -> 0
    // Extent 1 is included because its period is zero and its one valid index is 0.
    for (std::int32_t n = 1; n <= 12; ++n)
        for (std::int32_t i = -40; i <= 40; ++i)
            ASSERT_EQ(reflect_index(i, n), reference::mirror(i, n)) << "i " << i << " n " << n;
    // Wide extents: the period must not overflow.
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(reflect_index(-8, big), 8);
    EXPECT_EQ(reflect_index(big, big), big - 2);
}

Plane difference(const Plane& src, std::int32_t w, std::int32_t h, float alpha, Direction d)
{
    Plane out;
    directional_difference(src, out, w, h, gl_weights(alpha, 9), d);
    return out;
}

TEST(DirectionalDifference, ImpulseAtHalfOrder)
{
    Plane impulse(81, 0.0f);
    impulse[4 * 9 + 4] = 1.0f;
    const Weights w = gl_weights(0.5f, 9);
    const Plane left = difference(impulse, 9, 9, 0.5f, Direction::Left);
    // Left reads column x - k for tap k, so right of the impulse the answer is w[x - 4]. Left of
    // it the mirror is needed: column 3 reaches index -4 at tap 7, which folds to 4. Column 4
    // meets the impulse twice, at taps 0 and 8.
    const float row4[9] = {w[4], w[5], w[6], w[7], w[0] + w[8], w[1], w[2], w[3], w[4]};
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(left[static_cast<std::size_t>(y * 9 + x)], y == 4 ? row4[x] : 0.0f) << x << "," << y;
    EXPECT_EQ(row4[4], 0.986907958984375f);

    const Plane m = directional_magnitude(left, difference(impulse, 9, 9, 0.5f, Direction::Up),
                                          difference(impulse, 9, 9, 0.5f, Direction::UpLeft),
                                          difference(impulse, 9, 9, 0.5f, Direction::UpRight));
    // Each of the four directions meets the impulse twice at the centre and yields
    // 0.986907958984375; the root of four equal squares is twice that.
    EXPECT_EQ(m[4 * 9 + 4], 1.97381591796875f);

    const BytePlane bytes = enhance_fixed(impulse, 9, 9, 0.5f, 9);
    // The centre is the maximum and becomes 255. Column 5 holds |w[1]| = 0.5, and 0.5 / 1.9738 *
    // 255 is about 64.6, hence 65.
    const BytePlane expected_row4 = {5, 4, 3, 2, 255, 65, 16, 8, 5};
    // In the corners both diagonals reach the impulse at tap 4, giving sqrt(2) * 0.0390625, which
    // scales to 7. In the middle column only Up reaches it, which gives 5.
    const BytePlane expected_edge = {7, 0, 0, 0, 5, 0, 0, 0, 7};
    EXPECT_EQ(BytePlane(bytes.begin() + 36, bytes.begin() + 45), expected_row4);
    EXPECT_EQ(BytePlane(bytes.begin(), bytes.begin() + 9), expected_edge);
    EXPECT_EQ(BytePlane(bytes.begin() + 72, bytes.end()), expected_edge);
}

TEST(DirectionalDifference, VerticalStepAtFirstOrder)
{
    Plane step(81, 0.0f);
    for (int y = 0; y < 9; ++y)
        for (int x = 4; x < 9; ++x)
            step[static_cast<std::size_t>(y * 9 + x)] = 100.0f;
    const BytePlane bytes = enhance_fixed(step, 9, 9, 1.0f, 9);
    // At column 4 both Left and UpLeft see a step of 100, so the magnitude is 141.4 and becomes
    // 255. At column 3 only the UpRight neighbour differs, and 100 / 141.4 * 255 gives 180.
    const BytePlane row = {0, 0, 0, 180, 255, 0, 0, 0, 0};
    for (int y = 0; y < 9; ++y)
        EXPECT_EQ(BytePlane(bytes.begin() + y * 9, bytes.begin() + y * 9 + 9), row) << "row " << y;
}

TEST(DirectionalDifference, FirstOrderAtTheLeftEdgeMirrorsWithoutRepeating)
{
    const Plane src = random_grey_plane(12, 5, 7);
    const Plane left = difference(src, 12, 5, 1.0f, Direction::Left);
    for (int y = 0; y < 5; ++y) {
        const std::size_t row = static_cast<std::size_t>(y * 12);
        // Index -1 mirrors to 1, not to 0; a repeated edge sample would make this difference zero.
        EXPECT_EQ(left[row], src[row] - src[row + 1]);
        EXPECT_EQ(left[row + 5], src[row + 5] - src[row + 4]);
    }
}

TEST(DirectionalDifference, NineByNineReadsEveryPositionOnce)
{
    // src(x, y) = x + 10 y and unit weights: the sum names the positions read.
    // At (0, 8) Left reads columns 0..8 of row 8; at (8, 8) UpRight reads
    // (8 - k, 8 - k) through the mirror at the right edge.
    Plane src(81);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            src[static_cast<std::size_t>(y * 9 + x)] = static_cast<float>(x + 10 * y);
    const Weights unit(9, 1.0f);
    Plane out;
    directional_difference(src, out, 9, 9, unit, Direction::Left);
    EXPECT_EQ(out[8 * 9 + 0], 36.0f + 9 * 80.0f);
    directional_difference(src, out, 9, 9, unit, Direction::UpRight);
    EXPECT_EQ(out[8 * 9 + 8], 36.0f + 360.0f);
}

TEST(DirectionalDifference, SameBitsForAnyThreadCount)
{
    const Plane src = random_grey_plane(67, 41, 3);
    const Weights w = gl_weights(0.37f, 9);
    for (int d = 0; d < 4; ++d) {
        const auto run = [&] {
            Plane out;
            directional_difference(src, out, 67, 41, w, static_cast<Direction>(d));
            return out;
        };
        const Plane one = with_threads(1, run);
        for (const int threads : {2, 3, 0}) {
            const Plane other = with_threads(threads, run);
            // Comparing bytes is stricter than comparing floats, since it also tells -0 from 0.
            ASSERT_EQ(std::memcmp(one.data(), other.data(), one.size() * sizeof(float)), 0)
                << "direction " << d << " threads " << threads;
        }
    }
}

TEST(NormalizeToBytes, RoundingAndFlatRanges)
{
    const float threshold = 1e-8f;
    // Pins the float nearest to 1e-8, because a case below has exactly this range: it still counts
    // as flat, while 2e-8 is stretched to 0..255.
    EXPECT_EQ(bits(threshold), 0x322BCC77u);
    // Ties round up: 1 in 0..6 scales to 42.5 and gives 43, and 1 in 0..30 scales to 8.5 and gives
    // 9, where rounding to even would give 42 and 8.
    const struct {
        Plane values;
        BytePlane expected;
    } cases[] = {
        {{0, 1, 2}, {0, 128, 255}},
        {{0, 1, 6}, {0, 43, 255}},
        {{0, 1, 30}, {0, 9, 255}},
        {{3, 3, 3}, {0, 0, 0}},
        {{0, threshold}, {0, 0}},
        {{0, 2e-8f}, {0, 255}},
        {{-5, 5}, {0, 255}},
        {{7}, {0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_to_bytes(c.values), c.expected) << "first value " << c.values[0];
}

TEST(NormalizeToBytes, NonFiniteValuesBecomeZeroAndStayOutOfTheRange)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The range comes from the finite values 0, 1 and 2, so 1 lands on 127.5 and rounds to 128.
    EXPECT_EQ(normalize_to_bytes(Plane{nan, 0, inf, 2, 1, -inf}), (BytePlane{0, 0, 0, 255, 128, 0}));
    EXPECT_EQ(normalize_to_bytes(Plane{nan, inf}), (BytePlane{0, 0}));
    // A range that overflows: the values stay defined.
    const float big = std::numeric_limits<float>::max();
    EXPECT_EQ(normalize_to_bytes(Plane{-big, 0, big}).size(), 3u);
}

TEST(EnhanceFixed, ConstantImageIsBlackForEveryOrder)
{
    // Nine weights of a fractional order do not sum to zero: at 0.5 they leave 0.1964, so a level
    // of 77 gives about 15.1 in each direction. The picture is black because the magnitude is the
    // same everywhere and its range is flat.
    const Plane flat(13 * 11, 77.0f);
    for (const float alpha : {0.1f, 0.5f, 0.9f, 1.0f, 1.7f})
        EXPECT_EQ(enhance_fixed(flat, 13, 11, alpha, 9), BytePlane(13 * 11, 0)) << alpha;
}

TEST(EnhanceFixed, NonFiniteOrdersGiveDefinedBytes)
{
    const Plane src = random_grey_plane(16, 12, 11);
    for (const float alpha : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        const Weights w = gl_weights(alpha, 9);
        Plane d[4];
        for (int k = 0; k < 4; ++k)
            directional_difference(src, d[k], 16, 12, w, static_cast<Direction>(k));
        // Recomputed from the separate steps to learn which pixels are not finite; those must be 0
        // in the bytes of enhance_fixed.
        const Plane m = directional_magnitude(d[0], d[1], d[2], d[3]);
        const BytePlane bytes = enhance_fixed(src, 16, 12, alpha, 9);
        ASSERT_EQ(bytes.size(), m.size());
        for (std::size_t i = 0; i < m.size(); ++i)
            if (!std::isfinite(m[i])) {
                EXPECT_EQ(bytes[i], 0) << "alpha " << alpha << " pixel " << i;
            }
    }
}

TEST(MagnitudesStayFinite, BoundsTheOrdersByTheLargestSample)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The limit comes from the sum of four squares. At order 444 the absolute weights add up to
    // about 3.58e16, so samples of 255 give differences up to 9.13e18 and a sum of 3.34e38, just
    // under the float maximum of 3.40e38. Order 445 would reach 3.46e38.
    const struct {
        float alpha;
        double largest;
        bool fits;
    } cases[] = {
        {0.5f, 255, true},    {444.0f, 255, true},   {445.0f, 255, false}, {1000.0f, 255, false},
        {223.0f, 65535, true}, {224.0f, 65535, false}, {445.0f, 1, true},   {inf, 255, false},
        {std::numeric_limits<float>::quiet_NaN(), 255, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(magnitudes_stay_finite(gl_weights(c.alpha, 9), c.largest), c.fits) << c.alpha << " " << c.largest;

    // At the largest accepted order, a checkerboard of the largest sample,
    // which meets the alternating signs of the weights along two directions
    // at once, still has finite magnitudes and a picture.
    const std::int32_t w = 24, h = 20;
    Plane board(plane_size(w, h));
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            board[static_cast<std::size_t>(y * w + x)] = (x + y) % 2 ? 255.0f : 0.0f;
    const Weights largest = gl_weights(444.0f, 9);
    Plane d[4];
    for (int k = 0; k < 4; ++k)
        directional_difference(board, d[k], w, h, largest, static_cast<Direction>(k));
    const Plane m = directional_magnitude(d[0], d[1], d[2], d[3]);
    EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); }));
    const BytePlane bytes = enhance_fixed(board, w, h, 444.0f, 9);
    // A flat result would be zero throughout, so a maximum of 255 shows that the range was still
    // usable.
    EXPECT_EQ(*std::max_element(bytes.begin(), bytes.end()), 255);
}

TEST(EnhanceFixed, ImagesSmallerThanTheFilterStayInside)
{
    // Every size below the tap count in each direction, down to 1 x 1.
    for (std::int32_t h = 1; h <= 10; ++h)
        for (std::int32_t w = 1; w <= 10; ++w) {
            const Plane src = random_grey_plane(w, h, static_cast<std::uint32_t>(w * 31 + h));
            const BytePlane one = with_threads(1, [&] { return enhance_fixed(src, w, h, 0.6f, 9); });
            const BytePlane all = with_threads(0, [&] { return enhance_fixed(src, w, h, 0.6f, 9); });
            ASSERT_EQ(one.size(), static_cast<std::size_t>(w * h));
            EXPECT_EQ(one, all) << w << "x" << h;
        }
    EXPECT_EQ(enhance_fixed({42.0f}, 1, 1, 0.5f, 9), BytePlane{0});
}

TEST(PlaneSize, RefusesCountsBeyondThirtyTwoBits)
{
    // 46340 squared is 2147395600, just inside a signed 32-bit integer, while 65536 * 32768 is
    // 2147483648, one more than its maximum.
    EXPECT_EQ(plane_size(46340, 46340), 46340u * 46340u);
    EXPECT_THROW(plane_size(65536, 32768), std::length_error);
    EXPECT_THROW(plane_size(-1, 5), std::length_error);
}

} // namespace
