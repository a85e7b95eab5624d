/*
 * Enhances a grey plane by fractional differences: an order becomes weights, the weights give four
 * directional differences, and their magnitude is stretched linearly onto bytes or words. For tap
 * counts other than nine the fixed-order functions run these steps one after another over whole
 * planes. With nine taps they pass a row callback to the strip code instead, so no directional
 * planes are made here. Parallel iterations write separate elements and sums keep a fixed order,
 * so the thread count does not change the bits.
 */
#include <fracenhance/fractional_filter.hpp>

#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace fracenhance {

using kernels::kKernelTaps;

Weights gl_weights(float alpha, std::int32_t count)
{
    Weights w(static_cast<std::size_t>(count), 0.0f);
    // Written without a check, so count must be at least 1.
    w[0] = 1.0f;
    for (std::int32_t i = 1; i < count; ++i) {
        const float fi = static_cast<float>(i);
        // Each weight comes from the one before it: for alpha 0.5, w[1] = (0.5 * -1) / 1 = -0.5
        // and w[2] = (-0.5 * 0.5) / 2 = -0.125. The grouping fixes the rounding, so regrouping can
        // change the bits.
        w[static_cast<std::size_t>(i)] = (((alpha - fi) + 1.0f) * -w[static_cast<std::size_t>(i - 1)]) / fi;
    }
    return w;
}

// Bounds the worst case in double: no difference can exceed the sum of the absolute weights times
// the largest sample, and four such squares are added under the root. Weights 1 and -0.5 with
// samples up to 255 give 1.5 * 255 = 382.5, and 4 * 382.5^2 = 585225 before the rounding room, far
// below the float maximum.
bool magnitudes_stay_finite(const Weights& weights, double largest_sample)
{
    // Each float step adds a relative error of at most 2^-24; 2^-16 covers
    // the nine products and sums of a difference many times over.
    constexpr double kRoundingRoom = 1.0 + 1.0 / 65536.0;
    double taps = 0.0;
    for (const float w : weights)
        taps += std::fabs(static_cast<double>(w));
    const double difference = taps * std::fabs(largest_sample) * kRoundingRoom;
    const double squares = 4.0 * difference * difference * kRoundingRoom;
    // Infinite or NaN weights carry through to squares and end as false here.
    return std::isfinite(squares) && squares <= static_cast<double>(std::numeric_limits<float>::max());
}

namespace {

// Offset from one tap to the next; a negative dy goes up the picture, since row 0 is the top.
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

// Any tap count: every tap through reflect_index.
void difference_any_taps(const Plane& src, Plane& out, std::int32_t width, std::int32_t height,
                         const Weights& weights, Direction direction)
{
    const Step step = direction_step(direction);
    const auto taps = static_cast<std::int32_t>(weights.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (std::int32_t k = 0; k < taps; ++k) {
                // Taps past an edge are mirrored back inside: at x = 1 in a row of width 5, tap 3
                // of Left asks for column -2 and reads column 2.
                const std::int32_t column = reflect_index(x + k * step.dx, width);
                const std::int32_t row = reflect_index(y + k * step.dy, height);
                sum = sum + src[static_cast<std::size_t>(row * width + column)] * weights[static_cast<std::size_t>(k)];
            }
            out[static_cast<std::size_t>(y * width + x)] = sum;
        }
    }
}

} // namespace

void directional_difference(const Plane& src, Plane& out, std::int32_t width, std::int32_t height,
                            const Weights& weights, Direction direction)
{
    // Throws before any work when the element count exceeds a signed 32-bit integer, which keeps
    // the 32-bit index products in difference_any_taps in range. Rows of out are written while
    // other rows of src are still read, so the two must be different planes.
    out.resize(plane_size(width, height));
    if (static_cast<std::int32_t>(weights.size()) != kKernelTaps) {
        difference_any_taps(src, out, width, height, weights, direction);
        return;
    }
    const kernels::FilterKernels& kernel = kernels::filter_kernels();
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int32_t y = 0; y < height; ++y)
        kernel.difference_row(kernels::tap_rows(src.data(), width, height, y), weights.data(), direction, 0, width,
                               out.data() + static_cast<std::ptrdiff_t>(y) * width);
}

Plane directional_magnitude(const Plane& d0, const Plane& d1, const Plane& d2, const Plane& d3)
{
    Plane m(d0.size());
    const auto n = static_cast<std::int64_t>(m.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::size_t>(i);
        // Same order of additions as magnitude_at, so this route and the row kernels round alike.
        float s = d0[j] * d0[j] + d1[j] * d1[j];
        s = s + d2[j] * d2[j];
        s = s + d3[j] * d3[j];
        m[j] = std::sqrt(s);
    }
    return m;
}

namespace {

// The smallest and largest finite value of the plane.
kernels::ValueRange finite_range(const Plane& values)
{
    // Non-finite values (NaN, infinities: an order so large that the weights
    // overflow) take no part in the minimum and maximum and become 0, as does
    // any value whose scaled position is not a number; only finite values
    // are stretched.
    const kernels::FilterKernels& kernel = kernels::filter_kernels();
    const auto n = static_cast<std::int64_t>(values.size());
    // Rounded up, so a last block shorter than kPlaneBlock still gets its turn; an empty plane has
    // no blocks.
    const std::int64_t blocks = (n + kernels::kPlaneBlock - 1) / kernels::kPlaneBlock;
    std::vector<kernels::ValueRange> parts(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t begin = b * kernels::kPlaneBlock;
        const auto size = static_cast<std::int32_t>(std::min<std::int64_t>(kernels::kPlaneBlock, n - begin));
        // Each block folds into its own element, so the threads need no lock; the parts are merged
        // after the loop.
        kernels::ValueRange& part = parts[static_cast<std::size_t>(b)];
        kernel.finite_min_max(values.data() + begin, size, part.lo, part.hi);
    }
    return kernels::merge_ranges(parts);
}

// The magnitude rows of the nine-tap filter with these weights.
auto nine_tap_magnitudes(const Weights& weights)
{
    const kernels::FilterKernels& kernel = kernels::filter_kernels();
    // Holds the weights by reference: the caller's Weights must outlive the returned callable,
    // which is why both users keep them in a named local until the stretch returns.
    return [&kernel, &weights](const kernels::TapRows& rows, std::int32_t, std::int32_t begin, std::int32_t end,
                               float* out) { kernel.magnitude_row(rows, weights.data(), begin, end, out); };
}

template <class Result>
Result enhance_fixed_as(const Plane& src, std::int32_t width, std::int32_t height, float alpha, std::int32_t count)
{
    const Weights weights = gl_weights(alpha, count);
    // The row kernels work with exactly nine weights, so other counts take the slower route
    // through four difference planes and a magnitude plane.
    if (count != kKernelTaps) {
        Plane left, up, up_left, up_right;
        directional_difference(src, left, width, height, weights, Direction::Left);
        directional_difference(src, up, width, height, weights, Direction::Up);
        directional_difference(src, up_left, width, height, weights, Direction::UpLeft);
        directional_difference(src, up_right, width, height, weights, Direction::UpRight);
        const Plane magnitude = directional_magnitude(left, up, up_left, up_right);
        return kernels::stretch_to<Result>(magnitude.data(), static_cast<std::int64_t>(magnitude.size()),
                                           finite_range(magnitude));
    }
    return kernels::stretch_magnitudes<Result>(src.data(), width, height, nine_tap_magnitudes(weights), Plane());
}

} // namespace

BytePlane normalize_to_bytes(const Plane& values)
{
    return kernels::stretch_to_bytes(values.data(), static_cast<std::int64_t>(values.size()), finite_range(values));
}

WordPlane normalize_to_words(const Plane& values)
{
    return kernels::stretch_to_words(values.data(), static_cast<std::int64_t>(values.size()), finite_range(values));
}

BytePlane enhance_fixed(const Plane& src, std::int32_t width, std::int32_t height, float alpha,
                        std::int32_t count)
{
    return enhance_fixed_as<BytePlane>(src, width, height, alpha, count);
}

BytePlane enhance_fixed(Plane&& src, std::int32_t width, std::int32_t height, float alpha, std::int32_t count)
{
    // The other tap counts read src until the last difference is done, so it cannot be given up
    // earlier.
    if (count != kKernelTaps) {
        BytePlane bytes = enhance_fixed_as<BytePlane>(src, width, height, alpha, count);
        // Swapping with an empty temporary releases the memory at once; clear() would keep the
        // capacity in the caller's plane.
        Plane().swap(src);
        return bytes;
    }
    const Weights weights = gl_weights(alpha, count);
    // src is handed over as an rvalue, so callers must not rely on its contents after this call.
    return kernels::stretch_magnitudes_over(std::move(src), width, height, nine_tap_magnitudes(weights));
}

WordPlane enhance_fixed_words(const Plane& src, std::int32_t width, std::int32_t height, float alpha,
                              std::int32_t count)
{
    return enhance_fixed_as<WordPlane>(src, width, height, alpha, count);
}

} // namespace fracenhance
