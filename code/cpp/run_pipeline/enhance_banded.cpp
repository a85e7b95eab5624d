#include "run_pipeline/enhance_banded.hpp"

#include "file_io/load_protocol.hpp"
#include "file_io/tiff_encoder.hpp"
#include "resource_limits/resource_limits.hpp"

#include <algorithm>
#include <string>

namespace fracenhance::cli {

namespace {

// What the children of a pass hold: the grey of their blocks, and each
// its block as stored and libtiff's buffer of the block's compressed bytes
// (at most as large).
std::uint64_t children_bytes(const io::BandedLayout& layout, int children)
{
    const auto width = static_cast<std::uint64_t>(layout.width);
    const std::uint64_t block = std::uint64_t{layout.block_width} * layout.block_height;
    const auto sample = static_cast<std::uint64_t>(layout.sample_bytes);
    const auto count = static_cast<std::uint64_t>(children);
    const std::uint64_t stored = 2 * static_cast<std::uint64_t>(layout.stored_bytes);
    if (layout.tiled)
        return std::uint64_t{layout.block_height} * width * sample + count * block * stored;
    return count * block * (sample + stored);
}

template <class Sample>
StreamedResult run_bands(const std::string& path, const BandedPlan& plan, float alpha, const io::OutputTarget& output,
                         const std::function<void()>& first_pass_done, const io::CarriedTags& tags,
                         bool show_progress)
{
    io::BandedPass pass;
    pass.path = path;
    pass.depth = plan.layout.sample_bytes == 2 ? 16 : 8;
    pass.layout = plan.layout;
    RowStream<Sample> stream;
    stream.width = plan.layout.width;
    stream.height = plan.layout.height;
    int passes = 0;
    stream.begin_pass = [&] { io::begin_banded_pass(pass, plan.children); };
    stream.read = [&](Sample* rows, std::int64_t count) { io::read_banded_rows(pass, rows, count); };
    stream.end_pass = [&] {
        io::end_banded_pass(pass);
        if (++passes == 1 && first_pass_done)
            first_pass_done();
    };
    try {
        return enhance_to_png(stream, plan.band_rows, alpha, output, tags, show_progress);
    } catch (...) {
        io::abandon_banded_pass(pass);
        throw;
    }
}

} // namespace

BandedPlan plan_bands(const std::string& path, int depth, float alpha, std::uint64_t budget, int threads,
                      bool tiff_output)
{
    BandedPlan plan;
    plan.status = io::probe_banded(path.c_str(), depth, plan.layout, plan.reason);
    const io::BandedLayout& layout = plan.layout;
    if (plan.status != io::kDecoded || !layout.banded)
        return plan;
    // The result's row of tiles, as it comes and compressed, is image data
    // the run holds as much as the bands are.
    if (tiff_output)
        budget -= std::min(budget / 2, io::tiff_encoder_bytes(layout.width, depth));
    const auto width = static_cast<std::uint64_t>(layout.width);
    const auto sample = static_cast<std::uint64_t>(layout.sample_bytes);
    if (width * static_cast<std::uint64_t>(layout.height) * sample <= budget)
        return plan;
    plan.banded = true;

    // Children first, as many as the threads while their blocks take at
    // most half the budget; the rest is the band's rows.
    plan.children = io::band_children(layout, std::max(threads, 1));
    while (plan.children > 1 && children_bytes(layout, plan.children) > budget / 2)
        --plan.children;
    const std::uint64_t children = children_bytes(layout, plan.children);
    // A band of n rows holds the halo rows of samples and 2 n more (the
    // band's and the next band's, read meanwhile), and n rows of the result.
    const std::uint64_t halo = static_cast<std::uint64_t>(band_window_rows(0, layout.height)) * width * sample;
    const std::uint64_t left = budget > children + halo ? budget - children - halo : 0;
    const std::uint64_t rows = left / (3 * width * sample);
    plan.band_rows = static_cast<std::int32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows, static_cast<std::uint64_t>(layout.height))));
    const std::uint64_t band =
        static_cast<std::uint64_t>(band_window_rows(plan.band_rows, layout.height) + 2 * plan.band_rows) * width *
        sample;
    plan.need = limits::kRunBaseBytes + children + band +
                limits::file_threads_memory_need(layout.width, plan.band_rows, threads, alpha <= 0.0f, depth);
    return plan;
}

std::string banded_note(const BandedPlan& plan, std::uint64_t budget)
{
    const auto plural = [](long long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    const std::string size = budget % (std::uint64_t{1} << 20) == 0 ? std::to_string(budget >> 20) + " MiB"
                             : budget % 1024 == 0                  ? std::to_string(budget >> 10) + " KiB"
                                                                   : plural(static_cast<long long>(budget), "byte", "bytes");
    std::string note = "read in bands of " + plural(plan.band_rows, "row", "rows") + " by " +
                       plural(plan.children, "decoder process", "decoder processes") + ", memory budget " + size;
    if (plan.layout.more_pages)
        note += "; first page only: the other pages were skipped";
    return note;
}

StreamedResult enhance_banded(const std::string& path, const BandedPlan& plan, float alpha,
                              const io::OutputTarget& output, const std::function<void()>& first_pass_done,
                              const io::CarriedTags& tags, bool show_progress)
{
    if (plan.layout.sample_bytes == 2)
        return run_bands<std::uint16_t>(path, plan, alpha, output, first_pass_done, tags, show_progress);
    return run_bands<std::uint8_t>(path, plan, alpha, output, first_pass_done, tags, show_progress);
}

} // namespace fracenhance::cli
