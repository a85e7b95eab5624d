/*
 * Computes fractional-difference edge magnitudes of a grey image and stretches them to integer
 * samples. In the fixed path, one set of weights is run over the image in four directions, the
 * four planes are joined as a root of summed squares, and the result is stretched over its own
 * finite range. The adaptive path first turns each pixel's local variance into its own order, then
 * picks that pixel's four responses from the pass made with that order. The functions share no
 * state and pass whole row-major planes by value. Float results depend on the order of operations,
 * so regrouping an expression can change result bits.
 */
#include "equivalence/literal_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace reference {

// Folds an index back into 0 .. n-1 without repeating the edge sample. With n = 4, index 4 gives
// 2, and -5 goes to 5 and then to 1, which is why one fold is not enough for far taps.
std::int32_t mirror(std::int32_t i, std::int32_t n)
{
    // With n = 1 the loop below would swap 1 and -1 forever.
    if (n == 1)
        return 0;
    // Mirror about the edge sample, again while still outside.
    while (i < 0 || i >= n)
        i = i < 0 ? -i : 2 * n - 2 - i;
    return i;
}

std::vector<float> gl_weights(float alpha, std::int32_t count)
{
    std::vector<float> w(static_cast<std::size_t>(count), 0.0f);
    w[0] = 1.0f;
    for (std::int32_t i = 1; i < count; ++i) {
        const float fi = static_cast<float>(i);
        // The subtraction is rounded before 1 is added; folding this into alpha - (i - 1) could
        // give other bits.
        const float a = alpha - fi;
        const float b = a + 1.0f;
        const float c = b * -w[static_cast<std::size_t>(i - 1)];
        w[static_cast<std::size_t>(i)] = c / fi;
    }
    return w;
}

Plane directional_difference(const Plane& src, std::int32_t width, std::int32_t height,
                             const std::vector<float>& weights, int direction)
{
    // Column and row step per tap, indexed by direction, which must be 0 .. 3. Tap 0 is the pixel
    // itself and tap k lies k steps away, so direction 3 at (5, 5) reads (5, 5), (6, 4), (7, 3).
    const std::int32_t sx[4] = {-1, 0, -1, +1};
    const std::int32_t sy[4] = {0, -1, -1, -1};
    // Each row iteration writes only its own row of out and otherwise only reads, so neither
    // thread count nor schedule can alter a value.
    Plane out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
    const auto taps = static_cast<std::int32_t>(weights.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            float sum = 0.0f;
            // Taps are added from the nearest outwards; another order would round differently.
            for (std::int32_t k = 0; k < taps; ++k) {
                const std::int32_t column = mirror(x + k * sx[direction], width);
                const std::int32_t row = mirror(y + k * sy[direction], height);
                const float v = src[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(column)];
                const float product = v * weights[static_cast<std::size_t>(k)];
                sum = sum + product;
            }
            out[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = sum;
        }
    }
    return out;
}

// Takes its length from d0, so the other three planes must be at least as long. The squares are
// added strictly as ((d0 + d1) + d2) + d3.
Plane directional_magnitude(const Plane& d0, const Plane& d1, const Plane& d2, const Plane& d3)
{
    Plane m(d0.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        const float a = d0[i] * d0[i];
        const float b = d1[i] * d1[i];
        float s = a + b;
        const float c = d2[i] * d2[i];
        s = s + c;
        const float d = d3[i] * d3[i];
        s = s + d;
        m[i] = std::sqrt(s);
    }
    return m;
}

namespace {

// The linear stretch onto 0 .. peak, halves away from zero.
template <class Result>
Result normalize(const Plane& values, float peak)
{
    // Non-finite values are left out of the range and give 0.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const float v : values) {
        if (!std::isfinite(v))
            continue;
        if (v < lo)
            lo = v;
        if (v > hi)
            hi = v;
    }
    Result out(values.size(), 0);
    const float range = hi - lo;
    // Covers flat planes and also empty or wholly non-finite ones, where hi - lo is still minus
    // infinity. The negated test would catch a NaN range too. All of these return zeros and avoid
    // the division.
    if (!(range > 1e-8f))
        return out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]))
            continue;
        // With lo = 10, hi = 20 and peak 255, the value 15 gives 127.5 and is stored as 128.
        const float t = ((values[i] - lo) / range) * peak;
        // If hi - lo overflows to infinity, t can be NaN; NaN fails this test, so the sample keeps
        // its 0 and never reaches lround.
        if (t >= 0.0f && t <= peak)
            out[i] = static_cast<typename Result::value_type>(std::lround(t));
    }
    return out;
}

} // namespace

BytePlane normalize_to_bytes(const Plane& values)
{
    return normalize<BytePlane>(values, 255.0f);
}

WordPlane normalize_to_words(const Plane& values)
{
    return normalize<WordPlane>(values, 65535.0f);
}

Plane fixed_magnitude(const Plane& src, std::int32_t width, std::int32_t height, float alpha, std::int32_t count)
{
    // The reference:: prefix keeps argument-dependent lookup from bringing in a function of the
    // same name from another namespace.
    const std::vector<float> w = reference::gl_weights(alpha, count);
    const Plane left = reference::directional_difference(src, width, height, w, 0);
    const Plane up = reference::directional_difference(src, width, height, w, 1);
    const Plane up_left = reference::directional_difference(src, width, height, w, 2);
    const Plane up_right = reference::directional_difference(src, width, height, w, 3);
    return reference::directional_magnitude(left, up, up_left, up_right);
}

BytePlane enhance_fixed(const Plane& src, std::int32_t width, std::int32_t height, float alpha, std::int32_t count)
{
    return reference::normalize_to_bytes(reference::fixed_magnitude(src, width, height, alpha, count));
}

// Mean of squares minus square of the mean, over a square window centred on the pixel and mirrored
// at the edges.
Plane local_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window)
{
    Plane variance(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
    // The window spans 2r + 1 samples each way, so 7 and 6 both give 7 x 7. The divisor is
    // therefore counted in the loop, not taken from window.
    const std::int32_t r = window / 2;
#pragma omp parallel for schedule(static)
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            float sum = 0.0f, sum_of_squares = 0.0f;
            std::int32_t count = 0;
            for (std::int32_t dy = -r; dy <= r; ++dy) {
                const std::int32_t row = mirror(y + dy, height);
                for (std::int32_t dx = -r; dx <= r; ++dx) {
                    const std::int32_t column = mirror(x + dx, width);
                    const float s = src[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                        static_cast<std::size_t>(column)];
                    sum = sum + s;
                    const float square = s * s;
                    sum_of_squares = sum_of_squares + square;
                    count = count + 1;
                }
            }
            const float n = static_cast<float>(count);
            const float mean = sum / n;
            const float mean_of_squares = sum_of_squares / n;
            const float mean_squared = mean * mean;
            // Rounding can leave this slightly below zero in nearly flat areas. The test below
            // stores 0 then, and for NaN as well.
            const float v = mean_of_squares - mean_squared;
            variance[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                v > 0.0f ? v : 0.0f;
        }
    }
    return variance;
}

// Maps variance to order: zero variance gives alpha_max, the median variance gives the midpoint,
// and large variances approach alpha_min. With 0.3 and 0.9, a pixel at the median gets 0.9 - 0.6 /
// 2 = 0.6.
Plane order_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window, float alpha_min,
                float alpha_max)
{
    const Plane v = reference::local_variance(src, width, height, window);
    std::vector<float> positive;
    for (const float x : v)
        if (x > 0.0f)
            positive.push_back(x);
    std::sort(positive.begin(), positive.end());
    // For an even count this is the upper of the two middle values, not their average. The
    // fallback of 1 keeps the divisor below positive when no variance is.
    const float median = positive.empty() ? 1.0f : positive[positive.size() / 2];
    const float d = alpha_max - alpha_min;
    Plane orders(v.size(), 0.0f);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float p = d * v[i];
        const float q = median + v[i];
        const float quotient = p / q;
        orders[i] = alpha_max - quotient;
    }
    return orders;
}

Plane adaptive_magnitude(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                         float alpha_min, float alpha_max, std::int32_t count)
{
    const Plane orders = reference::order_map(src, width, height, window, alpha_min, alpha_max);
    const std::size_t n = orders.size();
    Plane response[4];
    for (Plane& p : response)
        p.assign(n, 0.0f);
    std::vector<std::int32_t> q(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float scaled = orders[i] * 100.0f;
        // Orders are rounded to hundredths, so 0.604 becomes level 60. Comparing integers later is
        // exact, and each pixel matches exactly one level.
        q[i] = static_cast<std::int32_t>(std::lround(scaled));
    }
    std::vector<std::int32_t> levels = q;
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    // Every distinct level costs four passes over the whole image; orders from 0.3 to 0.9 can give
    // up to 61 levels. The weights use the rounded order, not the pixel's original one.
    for (const std::int32_t level : levels) {
        const float alpha = static_cast<float>(level) / 100.0f;
        const std::vector<float> w = reference::gl_weights(alpha, count);
        for (int d = 0; d < 4; ++d) {
            const Plane pass = reference::directional_difference(src, width, height, w, d);
            // Keeps only the pixels of this level. As levels holds every value found in q, all
            // pixels are filled once the loop ends.
            for (std::size_t i = 0; i < n; ++i)
                if (q[i] == level)
                    response[d][i] = pass[i];
        }
    }
    return reference::directional_magnitude(response[0], response[1], response[2], response[3]);
}

// The stretch takes its range from the complete magnitude plane, so a change at one pixel can
// shift output bytes far away from it.
BytePlane enhance_adaptive(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count)
{
    return reference::normalize_to_bytes(
        reference::adaptive_magnitude(src, width, height, window, alpha_min, alpha_max, count));
}

} // namespace reference
