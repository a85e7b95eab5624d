#include "command_line/command_line.hpp"

#include "run_pipeline/enhance_banded.hpp"
#include "run_pipeline/enhance_to_png.hpp"
#include "run_pipeline/report.hpp"
#include "run_pipeline/memory_gate.hpp"
#include "command_line/option_form.hpp"
#include "command_line/options.hpp"
#include "run_pipeline/thread_team.hpp"
#include "run_pipeline/tool_settings.hpp"
#include "file_io/image_source.hpp"
#include "resource_limits/resource_limits.hpp"

#include <fracenhance/fractional_filter.hpp>
#include <fracenhance/quality_measures.hpp>

#include <omp.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace fracenhance::cli {

using limits::monotonic_ns;

namespace {

double elapsed_ms(std::int64_t t0, std::int64_t t1)
{
    return static_cast<double>(t1 - t0) / 1000000.0;
}

void print_usage(const char* program)
{
    std::fprintf(stderr, "Usage: %s <input.png> [alpha]\n", program);
    std::fprintf(stderr, "       %s --bench WxH [alpha]\n", program);
    std::fprintf(stderr, "  alpha=0 or omitted -> adaptive mode\n");
}

// Refuses a run whose buffers the machine cannot hold: the allocations
// would succeed, and the kernel would kill the process once it touched them.
bool memory_suffices(std::uint64_t need)
{
    const std::uint64_t available = limits::memory_available();
    if (available == 0 || need <= available)
        return true;
    std::fputs(not_enough_memory_line(need, available).c_str(), stderr);
    return false;
}

// threads: the team the run may take, which the report shows; the team it
// does take is sized by what the machine has free.
void print_loaded(const char* path, std::int32_t width, std::int32_t height, float alpha, int threads)
{
    std::printf("Loaded: %s  (%d x %d)  threads=%d\n", path, width, height, threads);
    if (alpha <= 0.0f)
        std::printf("Mode: adaptive alpha [%.1f, %.1f], window=%d\n", static_cast<double>(kAlphaMin),
                    static_cast<double>(kAlphaMax), kWindow);
    else
        std::printf("Mode: fixed alpha=%.2f\n", static_cast<double>(alpha));
}

int report_result(const StreamedResult& result, const std::string& out_name)
{
    std::printf("Elapsed: %.1f ms\n", result.ms);
    std::printf("PSNR   : %.2f dB\n", result.psnr);
    std::printf("Contrast: %.4f\n", result.contrast);

    if (!result.written) {
        std::fflush(stdout);
        std::fprintf(stderr, "Failed to write: %s\n", out_name.c_str());
        return 1;
    }
    std::printf("Saved : %s\n", out_name.c_str());
    return 0;
}

// A large TIFF or PNG read in bands: the first pass reads the whole file
// before the Loaded line, so a damaged file fails as any other, with
// nothing on standard output. -1 for a PNG to read whole after all.
int run_banded_file_mode(const char* path, const char* load_path, const BandedPlan& plan, float alpha,
                         int shown_threads)
{
    if (!memory_suffices(plan.need))
        return 1;
    const std::string out_name = output_name(path) + "_enhanced.png";
    StreamedResult result;
    bool loaded = false;
    try {
        result = enhance_banded(load_path, plan, alpha, io::replaced_file(out_name), [&] {
            loaded = true;
            print_loaded(path, plan.layout.width, plan.layout.height, alpha, shown_threads);
        });
    } catch (const io::BandedReadError& failure) {
        // A PNG that libpng refuses is stb_image's to judge.
        if (plan.layout.png && !loaded && !failure.changed)
            return -1;
        std::fflush(stdout);
        if (failure.changed)
            std::fputs(input_changed_line(path).c_str(), stderr);
        else
            std::fprintf(stderr, "Failed to load: %s\n", path);
        return 1;
    }
    return report_result(result, out_name);
}

int run_file_mode(const char* path, const char* alpha_text)
{
    const float alpha = alpha_text ? parse_alpha(alpha_text) : 0.0f;

    // Standard input is the option form's; here "-" is a file of that name.
    const char* load_path = std::strcmp(path, "-") == 0 ? "./-" : path;
    const int shown_threads = omp_get_max_threads();
    if (io::banded_format(load_path)) {
        // The probe needs no team; a banded run decodes as it goes, so its
        // team is sized and started before. The whole-image decoder is
        // still forked before any thread exists.
        const BandedPlan plan = plan_bands(load_path, 8, alpha, kDefaultMemoryBudget, shown_threads);
        if (plan.banded) {
            size_thread_team();
            start_thread_team();
            const int status = run_banded_file_mode(path, load_path, plan, alpha, shown_threads);
            if (status >= 0)
                return status;
            omp_set_num_threads(shown_threads);
        }
    }
    io::GreyImage image;
    const io::LoadResult loaded = io::load_image(load_path, 8, image);
    if (!loaded.ok) {
        // A decoder that ran out of memory is the run's shortage, not the file's.
        const bool memory = loaded.failure == io::LoadFailure::NotEnoughMemory;
        std::fprintf(stderr, memory ? "Out of memory: %s\n" : "Failed to load: %s\n", path);
        return 1;
    }
    const std::int32_t width = image.width, height = image.height;
    const BytePlane pixels = std::move(image.bytes);
    // Sized now, after the decoder, by what the machine has free.
    size_thread_team();
    start_thread_team();
    const bool adaptive = alpha <= 0.0f;
    if (!memory_suffices(limits::file_run_memory_need(width, height, omp_get_max_threads(), adaptive)))
        return 1;

    // Elapsed is the enhancement's passes over the bands, reading the
    // loaded bytes; each band is measured and encoded into the PNG as it
    // comes, outside that time.
    print_loaded(path, width, height, alpha, shown_threads);
    const std::string out_name = output_name(path) + "_enhanced.png";
    return report_result(enhance_to_png(pixels, width, height, alpha, io::replaced_file(out_name), {},
                                        ::isatty(STDERR_FILENO) == 1),
                         out_name);
}

// The result line's alpha: 0 when alpha is less than 0, else alpha itself,
// -0 and NaN included. Spelled out bit by bit because clang -O2 folds the
// plain "alpha < 0 ? 0 : alpha" into a maximum that turns -0 into +0.
double shown_alpha(float alpha)
{
    const bool negative = std::signbit(alpha) && alpha != 0.0f && !std::isnan(alpha);
    return negative ? 0.0 : static_cast<double>(alpha);
}

int run_bench_mode(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "--bench requires WxH\n");
        return 1;
    }
    std::int32_t width = 0, height = 0;
    if (!parse_bench_size(argv[2], width, height)) {
        std::fprintf(stderr, "Bad WxH: %s\n", argv[2]);
        return 1;
    }
    const float alpha = argc > 3 ? parse_alpha(argv[3]) : kBenchAlpha;
    const int threads = omp_get_max_threads();
    size_thread_team();
    start_thread_team();
    const bool adaptive = alpha <= 0.0f;
    if (!memory_suffices(limits::run_memory_need(std::int64_t{width} * height, adaptive) +
                         limits::thread_memory_need(width, omp_get_max_threads(), adaptive)))
        return 1;

    Plane plane = bench_plane(width, height);

    // The fixed order's timed run is handed the pattern itself, which
    // nothing reads after it, and writes the magnitudes over it as for any
    // caller done with its source; the warm-up works on a copy. The clock
    // still times the whole enhancement, minus paging in a fresh plane.
    if (adaptive)
        enhance_for_alpha(plane, width, height, alpha); // warm-up, untimed
    else
        enhance_fixed(Plane(plane), width, height, alpha, kTaps);

    const std::int64_t t0 = monotonic_ns();
    if (adaptive)
        enhance_for_alpha(plane, width, height, alpha);
    else
        enhance_fixed(std::move(plane), width, height, alpha, kTaps);
    const std::int64_t t1 = monotonic_ns();

    std::printf("%d,%d,%d,%s,%.2f,%.2f\n", width, height, threads, alpha <= 0.0f ? "adaptive" : "fixed",
                shown_alpha(alpha), elapsed_ms(t0, t1));
    return 0;
}

// One %d of sscanf: leading white space, a sign, digits. Returns the end of
// the number, or nullptr when there is none or it does not fit an int.
const char* scan_int(const char* text, std::int32_t& value, bool& fits)
{
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text)
        return nullptr;
    fits = errno != ERANGE && parsed >= std::numeric_limits<std::int32_t>::min() &&
           parsed <= std::numeric_limits<std::int32_t>::max();
    value = fits ? static_cast<std::int32_t>(parsed) : 0;
    return end;
}

} // namespace

std::string output_name(const std::string& path)
{
    const std::size_t separator = path.find_last_of("/\\");
    std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

float parse_alpha(const char* text)
{
    // IEEE narrowing: out-of-range magnitudes become infinities, NaN stays NaN.
    return static_cast<float>(std::atof(text));
}

float bench_pattern(std::int32_t x, std::int32_t y)
{
    return static_cast<float>(128 * ((x / 16 + y / 16) % 2) + 4 * (x % 16));
}

Plane bench_plane(std::int32_t width, std::int32_t height)
{
    Plane plane(plane_size(width, height));
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            plane[static_cast<std::size_t>(y * width + x)] = bench_pattern(x, y);
    return plane;
}

bool parse_bench_size(const char* text, std::int32_t& width, std::int32_t& height)
{
    width = 0;
    height = 0;
    bool fits = true;
    const char* end = scan_int(text, width, fits);
    if (end && fits && *end == 'x')
        scan_int(end + 1, height, fits);
    return fits && limits::fits_pixel_count(width, height);
}

int command_line_main(int argc, char** argv, unsigned closed_at_start)
{
    if (argc < 2) {
        print_usage(argc > 0 && argv[0] ? argv[0] : "fracenhance");
        return 1;
    }
    if (uses_option_form(argc, argv))
        return run_option_form(argc, argv, closed_at_start);
    if (names_many_inputs(argc, argv))
        return run_many_inputs(argc, argv, closed_at_start);
    const bool bench = std::strcmp(argv[1], "--bench") == 0;
    try {
        if (bench)
            return run_bench_mode(argc, argv);
        return run_file_mode(argv[1], argc > 2 ? argv[2] : nullptr);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
        // A size that no container can hold: memory ran out as surely.
    }
    // What ran out of memory: the image, or the benchmark size.
    std::fflush(stdout);
    std::fprintf(stderr, "Out of memory: %s\n", bench ? argv[2] : argv[1]);
    return 1;
}

} // namespace fracenhance::cli
