// The enhancement with a per-pixel order: each pixel filtered with the
// weights of its own order level, one magnitude and one stretch over all.
#include <fracenhance/adaptive_order.hpp>

#include "adaptive_order/level_table.hpp"
#include "adaptive_order/variance_map.hpp"
#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace fracenhance {

using kernels::kKernelTaps;
using kernels::kPlaneBlock;
using kernels::LevelRange;

namespace {

// Each pixel's order level as a byte (the level modulo 256), with the
// smallest and largest level. The bytes name the levels without ambiguity
// when they span fewer than 256; ok is false otherwise, or when an order is
// not a finite number of moderate size.
struct LevelBytes {
    BytePlane byte;
    std::int32_t lowest = 0, highest = 0;
    bool ok = true;
};

LevelBytes level_bytes(const Plane& orders)
{
    const kernels::AdaptiveKernels& kernel = kernels::adaptive_kernels();
    LevelBytes levels;
    levels.byte.resize(orders.size());
    const auto count = static_cast<std::int64_t>(orders.size());
    const std::int64_t blocks = (count + kPlaneBlock - 1) / kPlaneBlock;
    std::vector<LevelRange> parts(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t begin = b * kPlaneBlock;
        kernel.level_bytes(orders.data() + begin, static_cast<std::int32_t>(std::min(kPlaneBlock, count - begin)),
                           levels.byte.data() + begin, parts[static_cast<std::size_t>(b)]);
    }
    LevelRange all;
    for (const LevelRange& p : parts) {
        all.lowest = std::min(all.lowest, p.lowest);
        all.highest = std::max(all.highest, p.highest);
        all.wild = all.wild || p.wild;
    }
    levels.ok = !all.wild && all.highest - all.lowest < 256.0f;
    levels.lowest = levels.ok ? static_cast<std::int32_t>(all.lowest) : 0;
    levels.highest = levels.ok ? static_cast<std::int32_t>(all.highest) : 0;
    return levels;
}

// The literal per-level passes, for tap counts other than nine and for
// level spans a byte cannot name.
template <class Result>
Result enhance_by_level_passes(const Plane& src, const Plane& orders, std::int32_t width, std::int32_t height,
                                  std::int32_t count)
{
    const std::size_t n = orders.size();
    std::array<Plane, 4> response;
    for (Plane& plane : response)
        plane.assign(n, 0.0f);
    std::vector<std::int32_t> quantised(n);
    for (std::size_t i = 0; i < n; ++i)
        quantised[i] = order_level(orders[i]);
    for (const std::int32_t level : order_levels(quantised)) {
        const Weights weights = gl_weights(level_order(level), count);
        std::array<Plane, 4> pass;
        for (int d = 0; d < 4; ++d)
            directional_difference(src, pass[static_cast<std::size_t>(d)], width, height, weights,
                                   static_cast<Direction>(d));
        for (std::size_t i = 0; i < n; ++i)
            if (quantised[i] == level)
                for (std::size_t d = 0; d < 4; ++d)
                    response[d][i] = pass[d][i];
    }
    const Plane magnitude = directional_magnitude(response[0], response[1], response[2], response[3]);
    if constexpr (std::is_same_v<Result, WordPlane>)
        return normalize_to_words(magnitude);
    else
        return normalize_to_bytes(magnitude);
}

// The order levels as a plane of bytes, then the filter: the route for tap
// counts other than nine and for orders whose levels leave the expected
// span.
template <class Result>
Result enhance_with_level_plane(const Plane& src, Plane orders, std::int32_t width, std::int32_t height,
                                std::int32_t count)
{
    const LevelBytes levels = level_bytes(orders);
    if (count != kKernelTaps || !levels.ok)
        return enhance_by_level_passes<Result>(src, orders, width, height, count);

    const kernels::LevelTable table = level_weight_table(levels.lowest, levels.highest);
    const kernels::AdaptiveKernels& kernel = kernels::adaptive_kernels();
    const auto magnitudes = [&](const kernels::TapRows& rows, std::int32_t y, std::int32_t begin, std::int32_t end,
                                float* out) {
        kernel.magnitude_row_levels(rows, table, levels.byte.data() + static_cast<std::ptrdiff_t>(y) * width,
                                    begin, end, out);
    };
    return kernels::stretch_magnitudes<Result>(src.data(), width, height, magnitudes, std::move(orders));
}

// The levels that orders from alpha_min to alpha_max can take, with a
// margin for the rounding of the order's steps; false when a byte cannot
// name them all.
bool expected_levels(float alpha_min, float alpha_max, std::int32_t& lowest, std::int32_t& highest)
{
    const auto moderate = [](float alpha) { return alpha > -1e4f && alpha < 1e4f; };
    if (!moderate(alpha_min) || !moderate(alpha_max))
        return false;
    lowest = std::min(order_level(alpha_min), order_level(alpha_max)) - 2;
    highest = std::max(order_level(alpha_min), order_level(alpha_max)) + 2;
    return highest - lowest < 256;
}

// Each strip row's levels taken from its variances just before the
// magnitudes overwrite them, so no plane of orders or levels exists. Sets
// ok to false, leaving the result empty, when a level falls outside
// lowest .. highest or is not moderate.
template <class Result>
Result enhance_from_variances(const Plane& src, VarianceMap map, std::int32_t width, std::int32_t height,
                              float alpha_min, float alpha_max, std::int32_t lowest, std::int32_t highest, bool& ok)
{
    const kernels::LevelTable table = level_weight_table(lowest, highest);
    const kernels::AdaptiveKernels& kernel = kernels::adaptive_kernels();
    const kernels::VarianceLevels expected{map.median, alpha_max, alpha_max - alpha_min, lowest, highest};
    const auto threads = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<std::uint8_t> level_rows(threads * static_cast<std::size_t>(width));
    // One flag per thread, each on its own cache line.
    std::vector<std::uint8_t> outside(threads * 64, 0);
    // The variance plane becomes the magnitude plane: row y's variances are
    // read before its magnitudes are written, and no other row's are.
    const float* variance = map.variance.data();
    const auto magnitudes = [&](const kernels::TapRows& rows, std::int32_t y, std::int32_t begin, std::int32_t end,
                                float* out) {
        const auto thread = static_cast<std::size_t>(omp_get_thread_num());
        std::uint8_t* level = level_rows.data() + thread * static_cast<std::size_t>(width);
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) * width;
        bool beyond = false;
        kernel.variance_levels(variance + row + begin, end - begin, expected, level + begin, beyond);
        outside[thread * 64] |= beyond;
        // The strip's next row, usually asked for next, far in memory: a
        // cache line at a time on demand would wait for each.
        if (y + 1 < height)
            for (std::int32_t x = begin; x < end; x += 16)
                __builtin_prefetch(variance + row + width + x);
        kernel.magnitude_row_levels(rows, table, level, begin, end, out);
    };
    Result result = kernels::stretch_magnitudes<Result>(src.data(), width, height, magnitudes,
                                                        std::move(map.variance));
    ok = std::all_of(outside.begin(), outside.end(), [](std::uint8_t flag) { return flag == 0; });
    // Two returns, not a conditional: that would copy the whole result.
    if (!ok)
        return Result();
    return result;
}

template <class Result>
Result enhance_adaptive_as(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count)
{
    const std::size_t n = plane_size(width, height);
    if (n == 0)
        return Result();
    std::int32_t lowest = 0, highest = 0;
    if (count == kKernelTaps && expected_levels(alpha_min, alpha_max, lowest, highest)) {
        bool ok = false;
        Result result = enhance_from_variances<Result>(src, variance_map(src, width, height, window), width, height,
                                                       alpha_min, alpha_max, lowest, highest, ok);
        if (ok)
            return result;
        // Orders beyond the span of the tool's ranges (variances that are
        // not finite, say): computed again, the general way.
    }
    return enhance_with_level_plane<Result>(src, order_map(src, width, height, window, alpha_min, alpha_max), width,
                                            height, count);
}

} // namespace

BytePlane enhance_adaptive(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count)
{
    return enhance_adaptive_as<BytePlane>(src, width, height, window, alpha_min, alpha_max, count);
}

WordPlane enhance_adaptive_words(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                                 float alpha_min, float alpha_max, std::int32_t count)
{
    return enhance_adaptive_as<WordPlane>(src, width, height, window, alpha_min, alpha_max, count);
}

} // namespace fracenhance
