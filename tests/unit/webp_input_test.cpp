// WebP input: every kind (lossless, lossy, with alpha, the first frame of
// an animation) loads at 8 and 16 bits like the PNG of what libwebp decodes
// it to, through the confined decoder, and a damaged file fails with its
// reason.
#include "file_io/image_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace fracenhance::io;
namespace fs = std::filesystem;

namespace {

const fs::path kWebp = fs::path(FIXTURES_DIR) / "webp";
const fs::path kTiff = fs::path(FIXTURES_DIR) / "tiff";

TEST(WebpInput, EveryKindLoadsLikeThePngOfItsDecodedPicture)
{
    const struct {
        fs::path webp, png;
        bool later_frames;
    } cases[] = {
        {kWebp / "lossless.webp", kTiff / "rgb8.png", false},
        {kWebp / "lossless_alpha.webp", kTiff / "rgba8.png", false},
        {kWebp / "lossy.webp", kWebp / "lossy.png", false},
        {kWebp / "lossy_alpha.webp", kWebp / "lossy_alpha.png", false},
        {kWebp / "animated.webp", kTiff / "rgb8.png", true},
    };
    for (const auto& c : cases)
        for (const int depth : {8, 16}) {
            SCOPED_TRACE(testing::Message() << c.webp.filename() << " at depth " << depth);
            GreyImage webp, png;
            const LoadResult webp_result = load_image(c.webp.c_str(), depth, webp);
            ASSERT_TRUE(load_image(c.png.c_str(), depth, png).ok);
            ASSERT_TRUE(webp_result.ok) << webp_result.detail;
            EXPECT_EQ(webp.width, png.width);
            EXPECT_EQ(webp.height, png.height);
            EXPECT_TRUE(webp.bytes == png.bytes && webp.words == png.words);
            EXPECT_EQ(webp_result.detail.empty(), !c.later_frames) << webp_result.detail;
        }
}

TEST(WebpInput, ADamagedFileFailsWithItsReason)
{
    for (const int depth : {8, 16}) {
        GreyImage image;
        const LoadResult result = load_image((kWebp / "truncated.webp").c_str(), depth, image);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failure, LoadFailure::Truncated) << result.detail;
        EXPECT_TRUE(image.bytes.empty() && image.words.empty());
    }
}

} // namespace
