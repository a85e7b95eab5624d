#include <fracenhance/adaptive_order.hpp>
#include "equivalence/literal_reference.hpp"
#include "support/test_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

using namespace fracenhance;

namespace {

constexpr float kMin = 0.3f;
constexpr float kMax = 0.9f;

std::uint32_t bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Left half flat, right half random grey: variance 0 and positive both.
Plane half_flat_plane(std::int32_t width, std::int32_t height)
{
    Plane src = random_grey_plane(width, height, 99);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width / 2; ++x)
            src[static_cast<std::size_t>(y * width + x)] = 50.0f;
    return src;
}

TEST(LocalVariance, ThreeByThreeCentreImpulse)
{
    Plane src(9, 0.0f);
    src[4] = 3.0f;
    const Plane v = local_variance(src, 3, 3, 3);
    const float centre = 8.0f / 9.0f, edge = 14.0f / 9.0f, corner = 20.0f / 9.0f;
    const Plane expected = {corner, edge, corner, edge, centre, edge, corner, edge, corner};
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(v[i], expected[i]) << i;
}

TEST(LocalVariance, WindowRules)
{
    const Plane src = random_grey_plane(23, 17, 5);
    const Plane seven = local_variance(src, 23, 17, 7);
    EXPECT_EQ(local_variance(src, 23, 17, 6), seven);
    for (const int window : {1, 0, -3})
        EXPECT_EQ(local_variance(src, 23, 17, window), Plane(23 * 17, 0.0f)) << window;
    EXPECT_EQ(local_variance(Plane(23 * 17, 9.0f), 23, 17, 7), Plane(23 * 17, 0.0f));
    EXPECT_TRUE(std::all_of(seven.begin(), seven.end(), [](float v) { return v >= 0.0f; }));
}

TEST(LocalVariance, TopLeftCornerCountsMirroredRowsTwice)
{
    // Only row 1 is bright: the corner window reads rows 3 2 1 0 1 2 3, so
    // row 1 enters twice: 14 of 49 samples are 7.
    Plane src(10 * 10, 0.0f);
    for (int x = 0; x < 10; ++x)
        src[static_cast<std::size_t>(10 + x)] = 7.0f;
    const Plane v = local_variance(src, 10, 10, 7);
    const float mean = (14.0f * 7.0f) / 49.0f;
    const float mean_sq = (14.0f * 49.0f) / 49.0f;
    EXPECT_EQ(v[0], mean_sq - mean * mean);
}

TEST(PositiveMedian, UpperMiddleOfPositiveValues)
{
    EXPECT_EQ(positive_median({0, 4, 1, 0, 3, 2}), 3.0f);
    EXPECT_EQ(positive_median({0, 0, 5, 0}), 5.0f);
    EXPECT_EQ(positive_median({2, 9, 1}), 2.0f);
    EXPECT_EQ(positive_median({0, 0, 0}), 1.0f);
    EXPECT_EQ(positive_median({}), 1.0f);
}

TEST(PositiveMedian, ManyBlocksAgreeWithAFullSort)
{
    // Enough values for many blocks of the parallel passes, a third of them
    // zero, from few distinct values (ties at the bracket) and from many.
    std::mt19937 rng(17);
    for (const int distinct : {7, 1 << 20}) {
        std::uniform_int_distribution<int> pick(1, distinct);
        Plane values(300001);
        for (float& v : values)
            v = rng() % 3 == 0 ? 0.0f : static_cast<float>(pick(rng)) * 0.37f;
        std::vector<float> positive;
        std::copy_if(values.begin(), values.end(), std::back_inserter(positive), [](float v) { return v > 0.0f; });
        std::sort(positive.begin(), positive.end());
        EXPECT_EQ(positive_median(values), positive[positive.size() / 2]) << distinct << " distinct values";
    }
}

TEST(OrderMap, FlatPixelsGetTheHighestOrderAndTheMedianTheMiddle)
{
    const std::int32_t w = 40, h = 30;
    const Plane src = half_flat_plane(w, h);
    const Plane variance = local_variance(src, w, h, 7);
    const float median = positive_median(variance);
    const Plane orders = order_map(src, w, h, 7, kMin, kMax);
    EXPECT_EQ(bits(kMax - kMin), 0x3F199999u);
    bool saw_median = false, saw_flat = false;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        EXPECT_GE(orders[i], kMin);
        EXPECT_LE(orders[i], kMax);
        if (variance[i] == 0.0f) {
            EXPECT_EQ(orders[i], kMax);
            saw_flat = true;
        }
        if (variance[i] == median) {
            EXPECT_EQ(bits(orders[i]), 0x3F19999Au);
            saw_median = true;
        }
        for (std::size_t j = 0; j < i; j += 7)
            if (variance[j] < variance[i]) {
                ASSERT_GE(orders[j], orders[i]);
            }
    }
    EXPECT_TRUE(saw_flat && saw_median);
    EXPECT_EQ(order_map(Plane(w * h, 3.0f), w, h, 7, kMin, kMax), Plane(w * h, kMax));
}

TEST(OrderLevels, QuantisedToHundredthsHalvesAwayFromZero)
{
    EXPECT_EQ(order_level(0.625f), 63);
    EXPECT_EQ(order_level(0.601f), 60);
    EXPECT_EQ(order_level(0.604f), 60);
    EXPECT_EQ(order_level(0.9f), 90);
    EXPECT_EQ(order_level(0.3f), 30);
    EXPECT_EQ(bits(level_order(90)), 0x3F666666u);
    EXPECT_EQ(bits(level_order(60)), 0x3F19999Au);
    EXPECT_EQ(order_levels({60, 45, 90, 60, 45, 30}), (std::vector<std::int32_t>{30, 45, 60, 90}));
}

TEST(EnhanceAdaptive, SingleLevelImagesEqualTheFixedOrder)
{
    // Constant: variance 0 everywhere, level 90, all black.
    const Plane flat(21 * 14, 128.0f);
    EXPECT_EQ(enhance_adaptive(flat, 21, 14, 7, kMin, kMax, 9), enhance_fixed(flat, 21, 14, 0.9f, 9));
    EXPECT_EQ(enhance_adaptive(flat, 21, 14, 7, kMin, kMax, 9), BytePlane(21 * 14, 0));

    // A one-pixel checkerboard stays a checkerboard through the mirror, so
    // every window splits 25 / 24 and every pixel sits at the median: level 60.
    const std::int32_t w = 19, h = 16;
    Plane checker(static_cast<std::size_t>(w * h));
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            checker[static_cast<std::size_t>(y * w + x)] = (x + y) % 2 ? 200.0f : 10.0f;
    const Plane orders = order_map(checker, w, h, 7, kMin, kMax);
    ASSERT_TRUE(std::all_of(orders.begin(), orders.end(), [](float a) { return order_level(a) == 60; }));
    EXPECT_EQ(enhance_adaptive(checker, w, h, 7, kMin, kMax, 9), enhance_fixed(checker, w, h, level_order(60), 9));
}

TEST(EnhanceAdaptive, FlatAndTexturedHalvesMatchTheReference)
{
    // The flat half takes the highest level, the textured half several
    // others, so pixels of many levels meet at the boundary, where the
    // filter reads across it. Both the nine-tap kernels and the per-level
    // passes of other tap counts must compose them as the literal
    // definition does.
    const std::int32_t w = 37, h = 29;
    const Plane src = half_flat_plane(w, h);
    std::vector<std::int32_t> quantised;
    for (const float order : order_map(src, w, h, 7, kMin, kMax))
        quantised.push_back(order_level(order));
    const std::vector<std::int32_t> levels = order_levels(quantised);
    EXPECT_GT(levels.size(), 3u);
    EXPECT_EQ(levels.back(), 90);
    for (const std::int32_t taps : {9, 5}) {
        // The reference on one thread: its many small parallel loops would
        // cost more than its arithmetic.
        const BytePlane expected =
            with_threads(1, [&] { return reference::enhance_adaptive(src, w, h, 7, kMin, kMax, taps); });
        EXPECT_EQ(enhance_adaptive(src, w, h, 7, kMin, kMax, taps), expected) << taps << " taps";
    }
}

TEST(Enhance, SameBytesForAnyThreadCountAndSmallSizes)
{
    for (const auto& size : {std::pair{1, 1}, {2, 3}, {3, 2}, {5, 8}, {9, 9}, {64, 47}, {101, 3}}) {
        const std::int32_t w = size.first, h = size.second;
        const Plane src = half_flat_plane(w, h);
        const auto fixed = [&] { return enhance_fixed(src, w, h, 0.45f, 9); };
        const auto adaptive = [&] { return enhance_adaptive(src, w, h, 7, kMin, kMax, 9); };
        const BytePlane fixed_one = with_threads(1, fixed);
        const BytePlane adaptive_one = with_threads(1, adaptive);
        for (const int threads : {2, 3, 0}) {
            EXPECT_EQ(with_threads(threads, fixed), fixed_one) << w << "x" << h << " threads " << threads;
            EXPECT_EQ(with_threads(threads, adaptive), adaptive_one) << w << "x" << h << " threads " << threads;
        }
    }
}

} // namespace
