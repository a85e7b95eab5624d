// TIFF files read in bands (the option form's --memory below their size)
// against the same files read whole: the same PNG, byte for byte, and the
// same report apart from the time and the note that names the path; a
// damaged file fails alike, with nothing on standard output and no output
// file.
#include "end_to_end/tool_runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tool_test;

namespace {

const fs::path kFixtures = fs::path(FIXTURES_DIR);

// The report without its Elapsed line, and the Note line on its own.
struct Report {
    std::vector<std::string> lines;
    std::string note;
};

Report report_of(const ToolRun& run)
{
    Report report;
    for (const std::string& line : lines(run.out + run.err)) {
        if (line.rfind("Note: ", 0) == 0)
            report.note = line;
        else if (line.rfind("Elapsed:", 0) != 0)
            report.lines.push_back(line);
    }
    return report;
}

TEST(BandedInput, BandsGiveTheWholeImagesPngAndReport)
{
    const char* files[] = {"banded/reverse_strips.tif", "banded/one_row.tif", "banded/narrow.tif",
                           "banded/short.tif", "banded/tiles16.tif", "banded/ties.tif", "banded/rgb_strips.tif",
                           "tiff/two_pages.tif", "tiff/rgb16_strips_separate_zstd.tif",
                           // PNG through libpng: stb_image's grey for every kind and depth,
                           // gAMA and tRNS left out as stb_image leaves them, CRCs unchecked.
                           "banded/grey1.png", "banded/grey2.png", "banded/grey4.png",
                           "banded/grey8_trns_gama.png", "banded/grey_alpha16.png", "banded/palette2_trns.png",
                           "banded/rgb16_gama.png", "banded/rgb8_trns_gama.png", "banded/bad_crc.png",
                           "texture_palette.png", "texture_rgba.png", "texture_rgb16.png", "formats/rgba16.png"};
    for (const char* file : files)
        for (const char* mode : {"--adaptive", "--alpha=0.6"})
            for (const char* depth : {"--depth=8", "--depth=16"}) {
                SCOPED_TRACE(testing::Message() << file << " " << mode << " " << depth);
                const ScratchDir dir;
                const std::string input = (kFixtures / file).string();
                const ToolRun whole = run_tool({"-v", mode, depth, "-o", "whole.png", input}, dir.cwd());
                const ToolRun banded = run_tool({"-v", mode, depth, "--memory=1", "-o", "banded.png", input}, dir.cwd());
                ASSERT_TRUE(exited_with(whole, 0)) << describe(whole);
                ASSERT_TRUE(exited_with(banded, 0)) << describe(banded);
                Report w = report_of(whole), b = report_of(banded);
                ASSERT_EQ(w.lines.size(), 5u); // the six lines but Elapsed
                EXPECT_EQ(w.lines.back(), "Saved : whole.png");
                w.lines.pop_back();
                b.lines.pop_back();
                EXPECT_EQ(w.lines, b.lines);
                EXPECT_EQ(read_file(dir.cwd() / "whole.png"), read_file(dir.cwd() / "banded.png"));
                EXPECT_NE(b.note.find("read in bands of 1 row by 1 decoder process, memory budget 1 byte"),
                          std::string::npos)
                    << b.note;
                EXPECT_EQ(b.note.find("first page only") != std::string::npos,
                          w.note.find("first page only") != std::string::npos);
            }
}

// The TIFF encoder's row of tiles counts against the budget: an image that
// fits it whole when written as a PNG is read in bands when written as a
// TIFF, with the same bytes as a TIFF written from the whole image.
TEST(BandedInput, TiffOutputCountsItsRowOfTilesInTheBudget)
{
    const ScratchDir dir;
    const std::string input = (kFixtures / "banded/ties.tif").string(); // 64 x 40 grey
    const ToolRun png = run_tool({"-v", "--memory=2560", "-o", "fits.png", input}, dir.cwd());
    const ToolRun tiff = run_tool({"-v", "--memory=2560", "-o", "banded.tif", input}, dir.cwd());
    const ToolRun whole = run_tool({"-v", "-o", "whole.tif", input}, dir.cwd());
    for (const ToolRun* run : {&png, &tiff, &whole})
        ASSERT_TRUE(exited_with(*run, 0)) << describe(*run);
    EXPECT_EQ(report_of(png).note.find("read in bands"), std::string::npos) << report_of(png).note;
    EXPECT_NE(report_of(tiff).note.find("read in bands"), std::string::npos) << report_of(tiff).note;
    EXPECT_EQ(read_file(dir.cwd() / "banded.tif"), read_file(dir.cwd() / "whole.tif"));
}

// An Apple CgBI file, which libpng refuses and stb_image reads: read whole.
TEST(BandedInput, PngThatLibpngRefusesIsReadByStbImage)
{
    const ScratchDir dir;
    const std::string input = (kFixtures / "banded/cgbi.png").string();
    const ToolRun whole = run_tool({"-v", "-o", "whole.png", input}, dir.cwd());
    const ToolRun banded = run_tool({"-v", "--memory=1", "-o", "banded.png", input}, dir.cwd());
    ASSERT_TRUE(exited_with(whole, 0)) << describe(whole);
    ASSERT_TRUE(exited_with(banded, 0)) << describe(banded);
    EXPECT_EQ(report_of(banded).note, "");
    EXPECT_EQ(read_file(dir.cwd() / "whole.png"), read_file(dir.cwd() / "banded.png"));
}

TEST(BandedInput, DamagedFileFailsAsWhenReadWhole)
{
    const ScratchDir dir;
    const std::string input = (kFixtures / "tiff/truncated.tif").string();
    const ToolRun whole = run_tool({"-v", "-o", "out.png", input}, dir.cwd());
    const ToolRun banded = run_tool({"-v", "--memory=1", "-o", "out.png", input}, dir.cwd());
    EXPECT_TRUE(exited_with(whole, 1)) << describe(whole);
    EXPECT_TRUE(exited_with(banded, 1)) << describe(banded);
    EXPECT_EQ(banded.out, "");
    EXPECT_EQ(banded.err, whole.err);
    EXPECT_EQ(banded.err, "Failed to load: " + input + "\nReason: truncated or corrupt data\n");
    EXPECT_TRUE(fs::is_empty(dir.cwd())) << "an output or a temporary file was left";
}

TEST(BandedInput, MemorySizesParseOrAreRefused)
{
    const ScratchDir dir;
    const std::string input = (kFixtures / "banded/short.tif").string();
    for (const char* size : {"--memory=64K", "--memory=1MiB", "--memory=2G", "--memory=4096"})
        EXPECT_TRUE(exited_with(run_tool({"-q", size, "-o", "out.png", input}, dir.cwd()), 0)) << size;
    for (const char* size : {"--memory=0", "--memory=12X", "--memory=-5", "--memory=K", "--memory=99999999999999999999G"}) {
        const ToolRun run = run_tool({"-q", size, "-o", "out.png", input}, dir.cwd());
        EXPECT_TRUE(exited_with(run, 1)) << size;
        EXPECT_EQ(run.err.rfind("Bad memory size: ", 0), 0u) << run.err;
    }
}

} // namespace
