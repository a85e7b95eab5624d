// Scales a photograph up to a given size with bilinear interpolation and
// writes it as a JPEG: a camera-sized input for the memory and speed
// measurements. Usage: make_large_photo in.png WxH out.jpg
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// Returns 2 for bad arguments and 1 when loading or writing fails. Width and height are scaled
// independently, so a WxH of another shape stretches the picture.
int main(int argc, char** argv)
{
    int out_w = 0, out_h = 0;
    if (argc != 4 || std::sscanf(argv[2], "%dx%d", &out_w, &out_h) != 2 || out_w <= 0 || out_h <= 0) {
        std::fprintf(stderr, "Usage: %s in.png WxH out.jpg\n", argv[0]);
        return 2;
    }
    int w = 0, h = 0, channels = 0;
    // The final 3 forces interleaved RGB, which the factor 3 in the indexing below relies on.
    unsigned char* in = stbi_load(argv[1], &w, &h, &channels, 3);
    if (!in) {
        std::fprintf(stderr, "Failed to load: %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> out(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(out_h) * 3);
    for (int y = 0; y < out_h; ++y) {
        // From 600 rows to 4800, y = 4 maps to 4.5 * 600 / 4800 = 0.5625: rows 0 and 1, with
        // weight 0.5625 on row 1. The clamp makes both rows h - 1 at the bottom edge.
        const float fy = std::min(static_cast<float>(h - 1), (static_cast<float>(y) + 0.5f) * static_cast<float>(h) / static_cast<float>(out_h));
        const int y0 = static_cast<int>(fy), y1 = std::min(h - 1, y0 + 1);
        const float ay = fy - static_cast<float>(y0);
        for (int x = 0; x < out_w; ++x) {
            const float fx = std::min(static_cast<float>(w - 1), (static_cast<float>(x) + 0.5f) * static_cast<float>(w) / static_cast<float>(out_w));
            const int x0 = static_cast<int>(fx), x1 = std::min(w - 1, x0 + 1);
            const float ax = fx - static_cast<float>(x0);
            for (int c = 0; c < 3; ++c) {
                const auto at = [&](int xx, int yy) { return static_cast<float>(in[(yy * w + xx) * 3 + c]); };
                const float v = (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) + (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
                // The cast truncates, so adding 0.5 first rounds to nearest: 101.6875 becomes
                // 102.1875 and is stored as 102. A value of 255 becomes 255.5 and still fits the
                // byte.
                out[(static_cast<std::size_t>(y) * static_cast<std::size_t>(out_w) + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)] =
                    static_cast<unsigned char>(v + 0.5f);
            }
        }
    }
    stbi_image_free(in);
    if (!stbi_write_jpg(argv[3], out_w, out_h, 3, out.data(), 90)) {
        std::fprintf(stderr, "Failed to write: %s\n", argv[3]);
        return 1;
    }
    return 0;
}
