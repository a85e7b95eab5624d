/*
 * Checks psnr and contrast against closed-form values on small and large planes, for 8-bit and
 * 16-bit samples.
 */
#include <fracenhance/quality_measures.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace fracenhance;

namespace {

TEST(Psnr, KnownValues)
{
    const BytePlane a = {10, 20, 30, 40};
    // Identical planes have no error to divide by, so a fixed 100 stands in for infinity. It is no
    // upper limit: one sample in a million off by 1 gives a mean squared error of 0.000001 and
    // about 108.1 dB.
    EXPECT_EQ(psnr(a, a), 100.0);
    EXPECT_DOUBLE_EQ(psnr(a, BytePlane{11, 19, 31, 39}), 20.0 * std::log10(255.0));
    EXPECT_EQ(psnr(BytePlane(5, 0), BytePlane(5, 255)), 0.0);
    EXPECT_EQ(psnr(BytePlane(5, 255), BytePlane(5, 0)), 0.0);

    BytePlane big(1000 * 1000, 7), one_off = big;
    one_off[123456] = 8;
    EXPECT_DOUBLE_EQ(psnr(big, one_off), 20.0 * std::log10(255000.0));
    EXPECT_GT(psnr(big, one_off), 100.0);

    const BytePlane b = {0, 200, 3, 90};
    EXPECT_EQ(psnr(a, b), psnr(b, a));
    EXPECT_TRUE(std::isnan(psnr(BytePlane{}, BytePlane{})));
}

TEST(Contrast, KnownValues)
{
    EXPECT_EQ(contrast(Plane{0, 0, 0}), 0.0);
    for (const float v : {1.0f, 77.0f, 255.0f})
        EXPECT_EQ(contrast(Plane(1001, v)), 0.0) << v;
    EXPECT_EQ(contrast(Plane{42}), 0.0);
    EXPECT_DOUBLE_EQ(contrast(Plane{0, 255}), 1.0);
    // Contrast is the population standard deviation over the mean: here the mean is 63.75 and the
    // variance 3 * 63.75 squared, which leaves sqrt(3).
    EXPECT_DOUBLE_EQ(contrast(Plane{0, 0, 0, 255}), std::sqrt(3.0));
    // A mean below zero, here -2/3, gives 0 instead of a negative ratio.
    EXPECT_EQ(contrast(Plane{-5, 1, 2}), 0.0);
    EXPECT_TRUE(std::isnan(contrast(Plane{})));
    // Bytes give exactly the value of their float conversion.
    const BytePlane bytes = {0, 3, 250, 17, 255, 9};
    EXPECT_EQ(contrast(bytes), contrast(Plane(bytes.begin(), bytes.end())));
    EXPECT_DOUBLE_EQ(contrast(BytePlane{0, 255}), 1.0);
}

TEST(Measures, SixteenBitPlanesUseThePeak65535AndTheirOwnValues)
{
    WordPlane big(1000 * 1000, 7000), one_off = big;
    one_off[123456] = 7001;
    EXPECT_EQ(psnr(big, big), 100.0);
    EXPECT_DOUBLE_EQ(psnr(big, one_off), 20.0 * std::log10(65535000.0));
    EXPECT_EQ(psnr(WordPlane(5, 0), WordPlane(5, 65535)), 0.0);
    const WordPlane words = {0, 3, 65535, 17, 40000, 9};
    EXPECT_EQ(contrast(words), contrast(Plane(words.begin(), words.end())));
}

} // namespace
