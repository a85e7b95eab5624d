// The 16-bit enhancements against the literal reference, bit for bit: grey
// values up to 65535 (whose squares take the variance off the exact column
// sums and onto the window sums), sizes from 1 x 1 up, several thread
// counts. Runs once per kernel path, as the 8-bit equivalence tests.
#include <fracenhance/adaptive_order.hpp>
#include "equivalence/literal_reference.hpp"
#include "support/test_images.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace fracenhance;

namespace {

struct Size {
    std::int32_t width, height;
};

const Size kSizes[] = {{1, 1}, {2, 1}, {1, 7}, {3, 3}, {8, 1}, {9, 9}, {10, 4}, {17, 9}, {64, 33}, {211, 143}};

// Whole values 0 .. top, as a 16-bit file gives them.
Plane random_words(Size s, int top, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, top);
    Plane p(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height));
    for (float& v : p)
        v = static_cast<float>(value(rng));
    return p;
}

TEST(Depth16, FixedAndAdaptiveWordsEqualTheLiteralReference)
{
    std::uint32_t seed = 7;
    for (const Size s : kSizes) {
        // Full 16-bit values, and a scan that uses only the lowest 1000
        // levels; 8-bit values keep the exact column sums of the variance.
        for (const int top : {65535, 1000, 255}) {
            const Plane src = random_words(s, top, seed++);
            const float alpha = top == 1000 ? 1.5f : 0.6f;
            const WordPlane fixed_ref =
                with_threads(1, [&] { return reference::normalize_to_words(reference::fixed_magnitude(src, s.width, s.height, alpha, 9)); });
            const WordPlane adaptive_ref = with_threads(1, [&] {
                return reference::normalize_to_words(
                    reference::adaptive_magnitude(src, s.width, s.height, 7, 0.3f, 0.9f, 9));
            });
            for (const int threads : {1, 3, 0}) {
                SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " top " << top << " threads "
                                                << threads);
                ASSERT_EQ(with_threads(threads, [&] { return enhance_fixed_words(src, s.width, s.height, alpha, 9); }),
                          fixed_ref);
                ASSERT_EQ(with_threads(threads,
                                       [&] { return enhance_adaptive_words(src, s.width, s.height, 7, 0.3f, 0.9f, 9); }),
                          adaptive_ref);
            }
        }
    }
    // Other tap counts take the plain per-direction planes.
    const Size s{23, 18};
    const Plane src = random_words(s, 65535, 99);
    EXPECT_EQ(enhance_fixed_words(src, s.width, s.height, 0.7f, 5),
              reference::normalize_to_words(reference::fixed_magnitude(src, s.width, s.height, 0.7f, 5)));
    EXPECT_EQ(enhance_adaptive_words(src, s.width, s.height, 7, 0.3f, 0.9f, 5),
              reference::normalize_to_words(reference::adaptive_magnitude(src, s.width, s.height, 7, 0.3f, 0.9f, 5)));
}

TEST(Depth16, WordStretchRoundsHalvesAwayFromZeroAndZeroesNonFinite)
{
    // lo = 0 and hi = 65535 make the scaled position close to the value.
    Plane values = {0.0f, 65535.0f, std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (const float half : {0.5f, 1.5f, 254.5f, 32767.5f, 65534.5f}) {
        values.push_back(half);
        values.push_back(std::nextafter(half, 0.0f));
        values.push_back(std::nextafter(half, 65535.0f));
    }
    const WordPlane words = normalize_to_words(values);
    EXPECT_EQ(words, reference::normalize_to_words(values));
    EXPECT_EQ(words[1], 65535);
    EXPECT_EQ(words[2], 0);
    EXPECT_EQ(words[5], 1) << "0.5 rounds away from zero";

    // A flat plane is black, as at 8 bits.
    EXPECT_EQ(normalize_to_words(Plane(5, 300.0f)), WordPlane(5, 0));
}

} // namespace
