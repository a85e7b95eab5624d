// The per-pixel order of the adaptive mode, from the local variance map.
#include <fracenhance/adaptive_order.hpp>

#include "adaptive_order/variance_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace fracenhance {

Plane order_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                float alpha_min, float alpha_max)
{
    // Each order replaces its variance: the caller gets a new plane, and
    // the run holds one full-size float plane for both.
    VarianceMap map = variance_map(src, width, height, window);
    Plane orders = std::move(map.variance);
    const float median = map.median;
    const float d = alpha_max - alpha_min;
    const auto n = static_cast<std::int64_t>(orders.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::size_t>(i);
        const float v = orders[j];
        orders[j] = alpha_max - (d * v) / (median + v);
    }
    return orders;
}

std::int32_t order_level(float order)
{
    return static_cast<std::int32_t>(std::lround(order * 100.0f));
}

float level_order(std::int32_t level)
{
    return static_cast<float>(level) / 100.0f;
}

std::vector<std::int32_t> order_levels(const std::vector<std::int32_t>& quantised)
{
    std::vector<std::int32_t> levels = quantised;
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    return levels;
}

} // namespace fracenhance
