// The enhancement with a per-pixel order: each pixel filtered with the
// weights of its own order level, one magnitude and one stretch over all.
#include <fracenhance/adaptive_order.hpp>

#include "adaptive_order/level_table.hpp"
#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"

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

template <class Result>
Result enhance_adaptive_as(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count)
{
    const std::size_t n = plane_size(width, height);
    if (n == 0)
        return Result();
    // Once the levels are known, the order plane becomes the magnitude plane.
    Plane orders = order_map(src, width, height, window, alpha_min, alpha_max);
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
