// Size and time of the result PNGs from this tool's encoder against
// stbi_write_png, on the enhanced results of the given images (fixed order
// 0.6 and adaptive). Usage: png_sizes IMAGE...
#include "run_pipeline/tool_settings.hpp"
#include "file_io/png_file_writer.hpp"
#include "resource_limits/resource_limits.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdio>
#include <string>

using namespace fracenhance;

namespace {

// Write callback for stb_image_write that discards the data and adds each chunk's size to the
// std::size_t behind context, which must start at zero.
void count_bytes(void* context, void*, int size)
{
    *static_cast<std::size_t*>(context) += static_cast<std::size_t>(size);
}

// t0 must come from limits::monotonic_ns too; the nanosecond difference over 1e6 gives
// milliseconds.
double ms_since(std::int64_t t0)
{
    return static_cast<double>(limits::monotonic_ns() - t0) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s IMAGE...\n", argv[0]);
        return 2;
    }
    std::printf("image\tmode\tstb_bytes\tstb_ms\tzlib_bytes\tzlib_ms\tratio\n");
    for (int i = 1; i < argc; ++i) {
        int w = 0, h = 0, c = 0;
        unsigned char* grey = stbi_load(argv[i], &w, &h, &c, 1);
        if (!grey) {
            std::fprintf(stderr, "Failed to load: %s\n", argv[i]);
            return 1;
        }
        // The filter takes floats, so the grey bytes are widened unscaled, staying in 0 to 255.
        Plane input(plane_size(w, h));
        for (std::size_t k = 0; k < input.size(); ++k)
            input[k] = static_cast<float>(grey[k]);
        stbi_image_free(grey);
        // 0.0f stands for the adaptive order, as the mode column printed below shows.
        for (const float alpha : {0.6f, 0.0f}) {
            const BytePlane result = cli::enhance_for_alpha(input, w, h, alpha);
            std::size_t stb_bytes = 0;
            std::int64_t t0 = limits::monotonic_ns();
            // The last argument is the row stride in bytes, equal to w at one byte per pixel.
            // Nothing reaches the disk, so the time is for encoding alone.
            stbi_write_png_to_func(count_bytes, &stb_bytes, w, h, 1, result.data(), w);
            const double stb_ms = ms_since(t0);
            std::string ours;
            t0 = limits::monotonic_ns();
            if (!io::encode_grey_png(result, w, h, ours))
                return 1;
            const double ours_ms = ms_since(t0);
            // A ratio below 1 means this tool's PNG is the smaller: 900 bytes against 1000 prints
            // 0.9000.
            std::printf("%s\t%s\t%zu\t%.1f\t%zu\t%.1f\t%.4f\n", argv[i], alpha > 0.0f ? "fixed0.6" : "adaptive",
                        stb_bytes, stb_ms, ours.size(), ours_ms,
                        static_cast<double>(ours.size()) / static_cast<double>(stb_bytes));
        }
    }
    return 0;
}
