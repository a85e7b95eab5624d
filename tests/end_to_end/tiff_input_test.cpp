// A TIFF in the classic form: the same report and the same result pixels as
// the PNG of the same picture.
#include "end_to_end/tool_runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tool_test;

namespace {

const fs::path kTiff = fs::path(FIXTURES_DIR) / "tiff";

// The report without its Loaded and Saved lines, which name the files.
std::vector<std::string> report_without_names(const std::string& out)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines(out))
        if (line.rfind("Loaded:", 0) != 0 && line.rfind("Saved :", 0) != 0 && line.rfind("Elapsed:", 0) != 0)
            kept.push_back(line);
    return kept;
}

TEST(TiffInput, ClassicFormEnhancesATiffLikeThePngOfItsPicture)
{
    const struct {
        const char *tiff, *png, *alpha;
    } cases[] = {{"rgb8_tiles_separate_packbits.tif", "rgb8.png", "0.6"},
                 {"grey16_tiles_deflate.tif", "grey16.png", "0"},
                 {"two_pages.tif", "grey8.png", "1.2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tiff);
        const ScratchDir tiff_dir, png_dir;
        const ToolRun tiff = run_tool({(kTiff / c.tiff).string(), c.alpha}, tiff_dir.cwd());
        const ToolRun png = run_tool({(kTiff / c.png).string(), c.alpha}, png_dir.cwd());
        ASSERT_TRUE(exited_with(tiff, 0)) << describe(tiff);
        ASSERT_TRUE(exited_with(png, 0)) << describe(png);
        EXPECT_EQ(report_without_names(tiff.out), report_without_names(png.out));
        const std::string stem = fs::path(c.tiff).stem().string(), png_stem = fs::path(c.png).stem().string();
        const Grey from_tiff = load_grey(tiff_dir.cwd() / (stem + "_enhanced.png"));
        const Grey from_png = load_grey(png_dir.cwd() / (png_stem + "_enhanced.png"));
        ASSERT_TRUE(from_tiff.ok());
        EXPECT_EQ(from_tiff.pixels, from_png.pixels);
    }
}

} // namespace
