#include "adaptive_order.hpp"

#include <algorithm>
#include <array>
#include <cmath>

Plane local_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window)
{
    Plane variance(plane_size(width, height), 0.0f);
    const std::int32_t r = window / 2;

#pragma omp parallel for schedule(static)
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            float sum = 0.0f;
            float sum_of_squares = 0.0f;
            std::int32_t count = 0;
            for (std::int32_t dy = -r; dy <= r; ++dy) {
                const std::int32_t row = reflect_index(y + dy, height);
                for (std::int32_t dx = -r; dx <= r; ++dx) {
                    const std::int32_t column = reflect_index(x + dx, width);
                    const float s = src[static_cast<std::size_t>(row * width + column)];
                    sum = sum + s;
                    sum_of_squares = sum_of_squares + s * s;
                    ++count;
                }
            }
            const float n = static_cast<float>(count);
            const float mean = sum / n;
            const float mean_of_squares = sum_of_squares / n;
            const float v = mean_of_squares - mean * mean;
            // Also sends the 0/0 of an empty window (window < 0) to 0.
            variance[static_cast<std::size_t>(y * width + x)] = v > 0.0f ? v : 0.0f;
        }
    }
    return variance;
}

float positive_median(const Plane& variance)
{
    std::vector<float> positive;
    positive.reserve(variance.size());
    for (const float v : variance)
        if (v > 0.0f)
            positive.push_back(v);
    if (positive.empty())
        return 1.0f;
    const auto middle = positive.begin() + static_cast<std::ptrdiff_t>(positive.size() / 2);
    std::nth_element(positive.begin(), middle, positive.end());
    return *middle;
}

Plane order_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                float alpha_min, float alpha_max)
{
    const Plane variance = local_variance(src, width, height, window);
    const float median = positive_median(variance);

    const float d = alpha_max - alpha_min;
    Plane orders(variance.size(), 0.0f);
    for (std::size_t i = 0; i < orders.size(); ++i)
        orders[i] = alpha_max - (d * variance[i]) / (median + variance[i]);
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

BytePlane enhance_adaptive(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count)
{
    const Plane orders = order_map(src, width, height, window, alpha_min, alpha_max);
    const std::size_t n = orders.size();

    std::array<Plane, 4> response;
    for (Plane& plane : response)
        plane.assign(n, 0.0f);

    std::vector<std::int32_t> quantised(n);
    for (std::size_t i = 0; i < n; ++i)
        quantised[i] = order_level(orders[i]);

    // One filtering of the whole image per level; each pixel copies the
    // differences of its own level, so every response element is written
    // exactly once.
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
    return normalize_to_bytes(magnitude);
}
