#include "fractional_filter.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

std::size_t plane_size(std::int32_t width, std::int32_t height)
{
    const std::int64_t count = std::int64_t{width} * height;
    if (count < 0 || count > std::numeric_limits<std::int32_t>::max())
        throw std::length_error("plane size does not fit a signed 32-bit count");
    return static_cast<std::size_t>(count);
}

std::int32_t reflect_index(std::int32_t i, std::int32_t n)
{
    if (i >= 0 && i < n)
        return i;
    if (n == 1)
        return 0;
    // Mirror without repeating the edge sample, continued periodically so
    // that taps reaching past an image narrower than the filter still land
    // inside. For one mirror this is -i or 2n - 2 - i.
    const std::int64_t period = 2 * std::int64_t{n} - 2;
    std::int64_t m = i % period;
    if (m < 0)
        m += period;
    return static_cast<std::int32_t>(m < n ? m : period - m);
}

Weights gl_weights(float alpha, std::int32_t count)
{
    Weights w(static_cast<std::size_t>(count), 0.0f);
    w[0] = 1.0f;
    for (std::int32_t i = 1; i < count; ++i) {
        const float fi = static_cast<float>(i);
        w[static_cast<std::size_t>(i)] = (((alpha - fi) + 1.0f) * -w[static_cast<std::size_t>(i - 1)]) / fi;
    }
    return w;
}

namespace {

struct Step {
    std::int32_t dx, dy;
};

Step direction_step(Direction direction)
{
    switch (direction) {
    case Direction::Left: return {-1, 0};
    case Direction::Up: return {0, -1};
    case Direction::UpLeft: return {-1, -1};
    case Direction::UpRight: return {+1, -1};
    }
    return {0, 0};
}

} // namespace

void directional_difference(const Plane& src, Plane& out, std::int32_t width, std::int32_t height,
                            const Weights& weights, Direction direction)
{
    out.assign(plane_size(width, height), 0.0f);
    const Step step = direction_step(direction);
    const auto taps = static_cast<std::int32_t>(weights.size());

#pragma omp parallel for schedule(dynamic, 1)
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (std::int32_t k = 0; k < taps; ++k) {
                const std::int32_t column = reflect_index(x + k * step.dx, width);
                const std::int32_t row = reflect_index(y + k * step.dy, height);
                sum = sum + src[static_cast<std::size_t>(row * width + column)] * weights[static_cast<std::size_t>(k)];
            }
            out[static_cast<std::size_t>(y * width + x)] = sum;
        }
    }
}

Plane directional_magnitude(const Plane& d0, const Plane& d1, const Plane& d2, const Plane& d3)
{
    Plane m(d0.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        float s = d0[i] * d0[i] + d1[i] * d1[i];
        s = s + d2[i] * d2[i];
        s = s + d3[i] * d3[i];
        m[i] = std::sqrt(s);
    }
    return m;
}

BytePlane normalize_to_bytes(const std::vector<float>& values)
{
    // Non-finite values (NaN, infinities: an order so large that the weights
    // overflow) take no part in the minimum and maximum and become 0, as does
    // any value whose scaled position is not a number; only finite values
    // are stretched.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    for (const float v : values) {
        if (std::isfinite(v)) {
            lo = std::fmin(lo, v);
            hi = std::fmax(hi, v);
        }
    }

    BytePlane bytes(values.size(), 0);
    const float range = hi - lo;
    const float flat_range = 1e-8f;
    if (!(range > flat_range))
        return bytes;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]))
            continue;
        const float t = ((values[i] - lo) / range) * 255.0f;
        if (t >= 0.0f && t <= 255.0f)
            bytes[i] = static_cast<std::uint8_t>(std::lround(t));
    }
    return bytes;
}

BytePlane enhance_fixed(const Plane& src, std::int32_t width, std::int32_t height, float alpha,
                        std::int32_t count)
{
    const Weights weights = gl_weights(alpha, count);
    Plane left, up, up_left, up_right;
    directional_difference(src, left, width, height, weights, Direction::Left);
    directional_difference(src, up, width, height, weights, Direction::Up);
    directional_difference(src, up_left, width, height, weights, Direction::UpLeft);
    directional_difference(src, up_right, width, height, weights, Direction::UpRight);
    const Plane magnitude = directional_magnitude(left, up, up_left, up_right);
    return normalize_to_bytes(magnitude);
}
