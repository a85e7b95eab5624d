#include "adaptive_order.hpp"

#include "filter_kernels.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// The direct sums over the (2r+1)^2 window, samples in window order.
void variance_row_direct(const float* src, std::int32_t width, std::int32_t height, std::int32_t r,
                         std::int32_t y, float* out)
{
    for (std::int32_t x = 0; x < width; ++x) {
        float sum = 0.0f;
        float sum_of_squares = 0.0f;
        std::int32_t count = 0;
        for (std::int32_t dy = -r; dy <= r; ++dy) {
            const float* row = src + static_cast<std::ptrdiff_t>(reflect_index(y + dy, height)) * width;
            for (std::int32_t dx = -r; dx <= r; ++dx) {
                const float s = row[reflect_index(x + dx, width)];
                sum = sum + s;
                sum_of_squares = sum_of_squares + s * s;
                ++count;
            }
        }
        const float n = static_cast<float>(count);
        const float mean = sum / n;
        const float mean_of_squares = sum_of_squares / n;
        const float v = mean_of_squares - mean * mean;
        // Also sends the 0/0 of an empty window (window < -1) to 0.
        out[x] = v > 0.0f ? v : 0.0f;
    }
}

// Windows up to 15 x 15 of whole numbers of magnitude at most 255 have sums
// and sums of squares below 2^24 at every step, so single precision adds
// them exactly in any order: column sums first, then rows of column sums,
// give the direct sums' bits.
constexpr std::int32_t kMaxExactRadius = 7;

bool whole_grey_values(const Plane& src)
{
    constexpr std::int64_t kBlock = 1 << 14;
    const auto n = static_cast<std::int64_t>(src.size());
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    bool whole = true;
#pragma omp parallel for schedule(static) reduction(&& : whole)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const float* v = src.data() + b * kBlock;
        const std::int64_t size = std::min(kBlock, n - b * kBlock);
        int outside = 0;
        for (std::int64_t i = 0; i < size; ++i) {
            const bool in_range = v[i] >= -255.0f && v[i] <= 255.0f;
            const float clamped = in_range ? v[i] : 0.5f;
            outside |= !in_range | (clamped != static_cast<float>(static_cast<std::int32_t>(clamped)));
        }
        whole = whole && outside == 0;
    }
    return whole;
}

// scratch: 4 * width floats.
void variance_row_exact(const float* src, std::int32_t width, std::int32_t height, std::int32_t r,
                        std::int32_t y, float* scratch, float* out)
{
    float* column_sum = scratch;
    float* column_squares = scratch + width;
    float* sum = scratch + 2 * width;
    float* squares = scratch + 3 * width;
    std::fill(column_sum, column_sum + width, 0.0f);
    std::fill(column_squares, column_squares + width, 0.0f);
    for (std::int32_t dy = -r; dy <= r; ++dy) {
        const float* row = src + static_cast<std::ptrdiff_t>(reflect_index(y + dy, height)) * width;
        for (std::int32_t x = 0; x < width; ++x) {
            column_sum[x] += row[x];
            column_squares[x] += row[x] * row[x];
        }
    }
    // Rows of column sums; only the first and last r columns need the mirror.
    const std::int32_t inside_begin = std::min(r, width);
    const std::int32_t inside_end = std::max(inside_begin, width - r);
    const auto edge = [&](std::int32_t x) {
        float s = 0.0f, q = 0.0f;
        for (std::int32_t dx = -r; dx <= r; ++dx) {
            const std::int32_t column = reflect_index(x + dx, width);
            s += column_sum[column];
            q += column_squares[column];
        }
        sum[x] = s;
        squares[x] = q;
    };
    for (std::int32_t x = 0; x < inside_begin; ++x)
        edge(x);
    std::fill(sum + inside_begin, sum + inside_end, 0.0f);
    std::fill(squares + inside_begin, squares + inside_end, 0.0f);
    for (std::int32_t dx = -r; dx <= r; ++dx) {
        for (std::int32_t x = inside_begin; x < inside_end; ++x) {
            sum[x] += column_sum[x + dx];
            squares[x] += column_squares[x + dx];
        }
    }
    for (std::int32_t x = inside_end; x < width; ++x)
        edge(x);

    const float n = static_cast<float>((2 * r + 1) * (2 * r + 1));
    for (std::int32_t x = 0; x < width; ++x) {
        const float mean = sum[x] / n;
        const float mean_of_squares = squares[x] / n;
        const float v = mean_of_squares - mean * mean;
        out[x] = v > 0.0f ? v : 0.0f;
    }
}

// Fills out with the local variance of every pixel, rows in parallel.
void compute_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window, float* out)
{
    const std::int32_t r = window / 2;
    const bool exact = r >= 0 && r <= kMaxExactRadius && whole_grey_values(src);
#pragma omp parallel
    {
        std::vector<float> scratch(exact ? 4 * static_cast<std::size_t>(width) : 0);
#pragma omp for schedule(static)
        for (std::int32_t y = 0; y < height; ++y) {
            float* row_out = out + static_cast<std::ptrdiff_t>(y) * width;
            if (exact)
                variance_row_exact(src.data(), width, height, r, y, scratch.data(), row_out);
            else
                variance_row_direct(src.data(), width, height, r, y, row_out);
        }
    }
}

// The value at index floor(m / 2) of the m positive values sorted
// ascending, 1.0 when m = 0. Positive floats order like their bit
// patterns, so two histogram passes over the patterns (upper 16 bits, then
// the lower 16 within the chosen bucket) select it exactly, in parallel.
float median_of_positive(const float* v, std::size_t n)
{
    constexpr std::size_t kBuckets = 1 << 16;
    const auto count = static_cast<std::int64_t>(n);
    const auto threads = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<std::uint32_t> histograms(threads * kBuckets);

    const auto histogram = [&](auto bucket_of) {
        std::fill(histograms.begin(), histograms.end(), 0u);
#pragma omp parallel
        {
            std::uint32_t* mine = histograms.data() + static_cast<std::size_t>(omp_get_thread_num()) * kBuckets;
#pragma omp for schedule(static)
            for (std::int64_t i = 0; i < count; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, v + i, sizeof bits);
                const std::uint32_t bucket = bucket_of(v[i], bits);
                if (bucket < kBuckets)
                    ++mine[bucket];
            }
        }
        std::vector<std::uint64_t> total(kBuckets, 0);
        for (std::size_t t = 0; t < threads; ++t)
            for (std::size_t b = 0; b < kBuckets; ++b)
                total[b] += histograms[t * kBuckets + b];
        return total;
    };
    // Finds the bucket holding the rank; leaves the rank within it.
    const auto find = [](const std::vector<std::uint64_t>& total, std::uint64_t& rank) {
        std::uint32_t b = 0;
        while (rank >= total[b])
            rank -= total[b++];
        return b;
    };

    constexpr std::uint32_t kNone = 1u << 16;
    const std::vector<std::uint64_t> upper =
        histogram([](float x, std::uint32_t bits) { return x > 0.0f ? bits >> 16 : kNone; });
    std::uint64_t m = 0;
    for (const std::uint64_t c : upper)
        m += c;
    if (m == 0)
        return 1.0f;
    std::uint64_t rank = m / 2;
    const std::uint32_t high = find(upper, rank);
    const std::vector<std::uint64_t> lower = histogram([high](float x, std::uint32_t bits) {
        return x > 0.0f && bits >> 16 == high ? bits & 0xFFFFu : kNone;
    });
    const std::uint32_t bits = high << 16 | find(lower, rank);
    float median;
    std::memcpy(&median, &bits, sizeof median);
    return median;
}

// Halves away from zero, as lround, for |t| < 2^30; vectorises.
inline std::int32_t round_half_away(float t)
{
    const auto truncated = static_cast<std::int32_t>(t);
    const float fraction = t - static_cast<float>(truncated);
    return truncated + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
}

// Each pixel's order level as a byte (the level modulo 256), with the
// smallest and largest level. The bytes name the levels without ambiguity
// when they span fewer than 256; ok is false otherwise, or when an order is
// not a finite number of moderate size.
struct LevelBytes {
    std::unique_ptr<std::uint8_t[]> byte;
    std::int32_t lowest = 0, highest = 0;
    bool ok = true;
};

LevelBytes level_bytes(const float* variance, std::size_t n, float median, float alpha_min, float alpha_max)
{
    constexpr std::int64_t kBlock = 1 << 14;
    LevelBytes levels;
    levels.byte.reset(new std::uint8_t[n]);
    const float d = alpha_max - alpha_min;
    const auto count = static_cast<std::int64_t>(n);
    const std::int64_t blocks = (count + kBlock - 1) / kBlock;
    std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
    std::int32_t highest = std::numeric_limits<std::int32_t>::min();
    bool ok = true;
#pragma omp parallel for schedule(static) reduction(min : lowest) reduction(max : highest) reduction(&& : ok)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const float* v = variance + b * kBlock;
        std::uint8_t* byte = levels.byte.get() + b * kBlock;
        const std::int64_t size = std::min(kBlock, count - b * kBlock);
        std::int32_t lo = std::numeric_limits<std::int32_t>::max();
        std::int32_t hi = std::numeric_limits<std::int32_t>::min();
        int wild = 0;
        for (std::int64_t i = 0; i < size; ++i) {
            const float order = alpha_max - (d * v[i]) / (median + v[i]);
            const float t = order * 100.0f;
            const bool moderate = t > -1e9f && t < 1e9f;
            const std::int32_t level = round_half_away(moderate ? t : 0.0f);
            wild |= !moderate;
            lo = std::min(lo, level);
            hi = std::max(hi, level);
            byte[i] = static_cast<std::uint8_t>(level & 0xFF);
        }
        lowest = std::min(lowest, lo);
        highest = std::max(highest, hi);
        ok = ok && wild == 0;
    }
    levels.lowest = lowest;
    levels.highest = highest;
    levels.ok = ok && std::int64_t{highest} - lowest < 256;
    return levels;
}

// The literal per-level passes, for tap counts other than nine and for
// level spans a byte cannot name.
BytePlane enhance_by_level_passes(const Plane& src, const Plane& orders, std::int32_t width, std::int32_t height,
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
    return normalize_to_bytes(directional_magnitude(response[0], response[1], response[2], response[3]));
}

} // namespace

Plane local_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window)
{
    Plane variance(plane_size(width, height), 0.0f);
    compute_variance(src, width, height, window, variance.data());
    return variance;
}

float positive_median(const Plane& variance)
{
    return median_of_positive(variance.data(), variance.size());
}

Plane order_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                float alpha_min, float alpha_max)
{
    const Plane variance = local_variance(src, width, height, window);
    const float median = positive_median(variance);
    const float d = alpha_max - alpha_min;
    Plane orders(variance.size(), 0.0f);
    const auto n = static_cast<std::int64_t>(orders.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::size_t>(i);
        orders[j] = alpha_max - (d * variance[j]) / (median + variance[j]);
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

BytePlane enhance_adaptive(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count)
{
    const std::size_t n = plane_size(width, height);
    LevelBytes levels;
    {
        // Filled in parallel before any read; no need to clear it first.
        const std::unique_ptr<float[]> variance(new float[n]);
        compute_variance(src, width, height, window, variance.get());
        const float median = median_of_positive(variance.get(), n);
        levels = level_bytes(variance.get(), n, median, alpha_min, alpha_max);
    }
    if (count != kKernelTaps || !levels.ok)
        return enhance_by_level_passes(src, order_map(src, width, height, window, alpha_min, alpha_max), width,
                                       height, count);

    // Weights of every level, at the byte that names it.
    std::vector<float> table(kLevelTableSize, 0.0f);
    for (std::int32_t level = levels.lowest; level <= levels.highest; ++level) {
        const Weights weights = gl_weights(level_order(level), count);
        for (std::int32_t k = 0; k < kKernelTaps; ++k)
            table[static_cast<std::size_t>(k * kLevelStride + (level & 0xFF))] = weights[static_cast<std::size_t>(k)];
    }

    const FilterKernels& kernels = filter_kernels();
    return stretch_magnitudes(width, height, [&](std::int32_t y, std::int32_t begin, std::int32_t end, float* out) {
        kernels.magnitude_row_levels(tap_rows(src.data(), width, height, y), table.data(),
                                     levels.byte.get() + static_cast<std::ptrdiff_t>(y) * width, begin, end, out);
    });
}
