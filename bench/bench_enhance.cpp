// Production enhancement against the literal reference on the same inputs,
// at one thread and at all threads: the benchmark pattern and a real
// photograph scaled up to about 16 megapixels, fixed order 0.6 and
// adaptive. `--quick` runs small inputs once, for CI.
#include "command_line/command_line.hpp"
#include "run_pipeline/tool_settings.hpp"
#include "equivalence/literal_reference.hpp"

#include <fracenhance/adaptive_order.hpp>

#include <benchmark/benchmark.h>
#include <omp.h>
#include <stb_image.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

using namespace fracenhance;
using fracenhance::cli::bench_plane;
namespace cli = fracenhance::cli;

namespace {

// A grey plane kept together with its dimensions; pixel (x, y) sits at index y * width + x, the
// order in which photo fills it.
struct Image {
    Plane plane;
    std::int32_t width = 0, height = 0;
};

Image pattern(std::int32_t width, std::int32_t height)
{
    return {bench_plane(width, height), width, height};
}

// The photograph as grey, scaled by `scale` with bilinear interpolation and
// rounded back to whole grey values, as a camera of that size would give.
Image photo(const char* path, int scale)
{
    int w = 0, h = 0, channels = 0;
    // The final 1 makes stb_image convert to a single grey channel whatever the file holds;
    // channels receives the file's own count and is not used.
    unsigned char* grey = stbi_load(path, &w, &h, &channels, 1);
    // Ends the program instead of returning an empty image. main calls this before it registers
    // any benchmark, so nothing is timed when the photograph is missing.
    if (!grey) {
        std::fprintf(stderr, "cannot load %s\n", path);
        std::exit(1);
    }
    Image image{Plane(static_cast<std::size_t>(w * scale) * static_cast<std::size_t>(h * scale)), w * scale,
                h * scale};
    for (std::int32_t y = 0; y < image.height; ++y) {
        // Maps the centre of an output row to source rows: at scale 8, y = 4 gives 4.5 / 8 =
        // 0.5625, so rows 0 and 1 mix with weight 0.5625 on row 1. The clamp to h - 1 makes y0 =
        // y1 = h - 1 and ay = 0 at the bottom edge, which keeps the reads inside the source.
        const float fy = std::min(static_cast<float>(h - 1), (static_cast<float>(y) + 0.5f) / static_cast<float>(scale));
        const int y0 = static_cast<int>(fy), y1 = std::min(h - 1, y0 + 1);
        for (std::int32_t x = 0; x < image.width; ++x) {
            const float fx = std::min(static_cast<float>(w - 1), (static_cast<float>(x) + 0.5f) / static_cast<float>(scale));
            const int x0 = static_cast<int>(fx), x1 = std::min(w - 1, x0 + 1);
            const float ax = fx - static_cast<float>(x0), ay = fy - static_cast<float>(y0);
            const auto at = [&](int xx, int yy) { return static_cast<float>(grey[yy * w + xx]); };
            const float top = at(x0, y0) * (1 - ax) + at(x1, y0) * ax;
            const float bottom = at(x0, y1) * (1 - ax) + at(x1, y1) * ax;
            // With top = 100, bottom = 103 and ay = 0.5625 the blend is 101.6875, stored as 102.
            image.plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)] =
                std::round(top * (1 - ay) + bottom * ay);
        }
    }
    stbi_image_free(grey);
    return image;
}

enum Mode { Fixed, Adaptive };
enum Implementation { Production, Reference };

void run(benchmark::State& state, const Image& image, Mode mode, Implementation implementation, int threads)
{
    // The OpenMP thread count outlives this call, so the old value is put back after the loop.
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    for (auto _ : state) {
        // Declared inside the loop, so each timed iteration also pays for allocating and freeing
        // its result, for both implementations alike.
        BytePlane out;
        // An order of 0.0f selects the adaptive mode here; the reference has a separate function
        // for each mode.
        if (implementation == Production)
            out = cli::enhance_for_alpha(image.plane, image.width, image.height, mode == Fixed ? cli::kBenchAlpha : 0.0f);
        else
            out = mode == Fixed ? reference::enhance_fixed(image.plane, image.width, image.height, cli::kBenchAlpha,
                                                           cli::kTaps)
                                : reference::enhance_adaptive(image.plane, image.width, image.height, cli::kWindow,
                                                              cli::kAlphaMin, cli::kAlphaMax, cli::kTaps);
        // Makes the result count as used, so the compiler cannot drop the work being timed.
        benchmark::DoNotOptimize(out.data());
    }
    omp_set_num_threads(previous);
    const double pixels = static_cast<double>(image.width) * image.height;
    // Seconds per pixel, printed with an SI prefix: "1.5n" is 1.5 ns.
    state.counters["per_px"] =
        benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["threads"] = threads;
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    // Holds the arguments without --quick, which is this program's own flag; Initialize then takes
    // out the flags it knows and lowers count to match.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    // Static storage, because the registered lambdas keep references to these elements. Both
    // inputs are built up front, even if a filter later skips their benchmarks.
    static const Image inputs[] = {quick ? pattern(256, 192) : pattern(4096, 4096),
                                   photo(FRACENHANCE_SAMPLES_DIR "/coffee.png", quick ? 1 : 8)};
    const char* input_names[] = {"pattern", "photo"};
    const int all = omp_get_max_threads();
    for (int input = 0; input < 2; ++input) {
        const Image& image = inputs[input];
        for (const Mode mode : {Fixed, Adaptive}) {
            for (const Implementation implementation : {Production, Reference}) {
                for (const int threads : {1, all}) {
                    const std::string name = std::string(input_names[input]) + "_" +
                                             std::to_string(image.width) + "x" + std::to_string(image.height) + "/" +
                                             (mode == Fixed ? "fixed" : "adaptive") + "/" +
                                             (implementation == Production ? "production" : "reference") +
                                             "/threads:" + std::to_string(threads);
                    // Only registers the work; it runs in RunSpecifiedBenchmarks, after these
                    // loops have ended. The loop variables mode, implementation and threads are
                    // therefore captured by value.
                    auto* b = benchmark::RegisterBenchmark(name.c_str(), [&image, mode, implementation, threads](
                                                                             benchmark::State& state) {
                        run(state, image, mode, implementation, threads);
                    });
                    // Wall-clock time, since the CPU time used by default is the main thread's and
                    // would leave out the other OpenMP workers.
                    b->UseRealTime()->Unit(benchmark::kMillisecond);
                    // The reference takes seconds to minutes a run.
                    if (implementation == Reference || quick)
                        b->Iterations(1);
                }
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
