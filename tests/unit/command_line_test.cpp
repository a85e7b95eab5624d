/*
 * Checks three helpers of the command line against tables of inputs and expected results: the
 * output name taken from a path, the generated bench pattern and the parser of bench sizes. Each
 * case stands alone, and a failure prints the input that caused it.
 */
#include "command_line/command_line.hpp"

#include <gtest/gtest.h>

using namespace fracenhance::cli;

namespace {

TEST(OutputName, StemWithoutDirectoriesOrLastExtension)
{
    // Both slashes separate directories, a colon does not, and only a dot in the last component
    // starts an extension.
    const struct {
        const char* path;
        const char* stem;
    } cases[] = {
        {"cat.png", "cat"},
        {"images/cat.jpg", "cat"},
        {"pics\\holiday.final.jpg", "holiday.final"},
        {"../scans.old/page", "page"},
        {"mixed/dir\\cat.bmp", "cat"},
        {"archive.tar.gz", "archive.tar"},
        {"noext", "noext"},
        {"trailing.", "trailing"},
        {".hidden", ""},
        {"dir/", ""},
        {"D:photo.tif", "D:photo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output_name(c.path), c.stem) << c.path;
}

TEST(BenchPattern, CheckerboardOfRisingTiles)
{
    // The values follow 4 * (x mod 16), plus 128 where x / 16 + y / 16 is odd: (5, 20) gives 20 +
    // 128 = 148.
    const struct {
        int x, y;
        float value;
    } cases[] = {{0, 0, 0},    {1, 0, 4},  {15, 0, 60},  {16, 0, 128}, {31, 0, 188},
                 {32, 0, 0},   {0, 16, 128}, {16, 16, 0}, {5, 20, 148}};
    for (const auto& c : cases)
        EXPECT_EQ(bench_pattern(c.x, c.y), c.value) << c.x << "," << c.y;
}

TEST(ParseBenchSize, ScanfRulesAndThirtyTwoBitCount)
{
    // Width times height must fit in 31 bits: 65536x32768 is 2147483648, one too many.
    const struct {
        const char* text;
        bool ok;
        int w, h;
    } cases[] = {
        {"64x48", true, 64, 48},       {"64x48junk", true, 64, 48}, {" 64x 48", true, 64, 48},
        {"+3x+2", true, 3, 2},         {"1x1", true, 1, 1},         {"46340x46340", true, 46340, 46340},
        {"2147483647x1", true, 2147483647, 1},
        {"0x10", false, 0, 0},         {"10", false, 0, 0},         {"10X10", false, 0, 0},
        {"abc", false, 0, 0},          {"-5x5", false, 0, 0},       {"64 x48", false, 0, 0},
        {"5x-5", false, 0, 0},         {"", false, 0, 0},           {"65536x32768", false, 0, 0},
        {"2147483647x2", false, 0, 0}, {"99999999999x1", false, 0, 0}, {"1x99999999999", false, 0, 0},
    };
    for (const auto& c : cases) {
        std::int32_t w = -1, h = -1;
        EXPECT_EQ(parse_bench_size(c.text, w, h), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(w, c.w) << c.text;
            EXPECT_EQ(h, c.h) << c.text;
        }
    }
}

} // namespace
