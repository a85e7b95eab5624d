#include "adaptive_order.hpp"

#include "filter_kernels.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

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
// them exactly in any order: column sums slid down the rows, then windows
// of column sums, give the direct sums' bits.
constexpr std::int32_t kMaxExactRadius = 7;

// Blocks of the flat loops over whole planes.
constexpr std::int64_t kBlock = 1 << 14;

bool whole_grey_values(const Plane& src, const FilterKernels& kernels)
{
    const auto n = static_cast<std::int64_t>(src.size());
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    bool whole = true;
#pragma omp parallel for schedule(static) reduction(&& : whole)
    for (std::int64_t b = 0; b < blocks; ++b)
        whole = whole && kernels.whole_grey(src.data() + b * kBlock,
                                            static_cast<std::int32_t>(std::min(kBlock, n - b * kBlock)));
    return whole;
}

// Fills out with the local variance of every pixel, rows in parallel.
void compute_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window, float* out)
{
    const FilterKernels& kernels = filter_kernels();
    const std::int32_t r = window / 2;
    const bool exact = r >= 0 && r <= kMaxExactRadius && whole_grey_values(src, kernels);
    if (!exact) {
#pragma omp parallel for schedule(static)
        for (std::int32_t y = 0; y < height; ++y)
            variance_row_direct(src.data(), width, height, r, y, out + static_cast<std::ptrdiff_t>(y) * width);
        return;
    }
    const auto row = [&](std::int32_t y) {
        return src.data() + static_cast<std::ptrdiff_t>(reflect_index(y, height)) * width;
    };
#pragma omp parallel
    {
        // Column sums of the window's rows, with r mirrored columns on each
        // side, slid down the thread's block of rows one row at a time.
        const auto extended = static_cast<std::size_t>(width + 2 * r);
        std::vector<float> sum(extended), squares(extended);
        float* column_sum = sum.data() + r;
        float* column_squares = squares.data() + r;
        std::int32_t previous = -2;
#pragma omp for schedule(static)
        for (std::int32_t y = 0; y < height; ++y) {
            if (y != previous + 1) {
                std::fill(sum.begin(), sum.end(), 0.0f);
                std::fill(squares.begin(), squares.end(), 0.0f);
                for (std::int32_t dy = -r; dy <= r; ++dy)
                    kernels.accumulate_columns(row(y + dy), width, 1.0f, column_sum, column_squares);
            } else {
                kernels.accumulate_columns(row(y + r), width, 1.0f, column_sum, column_squares);
                kernels.accumulate_columns(row(y - r - 1), width, -1.0f, column_sum, column_squares);
            }
            previous = y;
            for (std::int32_t i = 0; i < r; ++i) {
                const auto left = static_cast<std::size_t>(i);
                const auto right = static_cast<std::size_t>(width + r + i);
                sum[left] = column_sum[reflect_index(i - r, width)];
                squares[left] = column_squares[reflect_index(i - r, width)];
                sum[right] = column_sum[reflect_index(width + i, width)];
                squares[right] = column_squares[reflect_index(width + i, width)];
            }
            kernels.window_variance(sum.data(), squares.data(), width, r, out + static_cast<std::ptrdiff_t>(y) * width);
        }
    }
}

// The value at index floor(m / 2) of the m positive values sorted
// ascending, 1.0 when m = 0. Positive floats order like their bit
// patterns, so two histogram passes over the patterns (upper 16 bits, then
// the lower 16 within the chosen bucket) select it exactly, in parallel.
float median_by_histograms(const float* v, std::size_t n)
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

// The same value, usually in one pass: a sample brackets the median
// between two of its values lo <= hi; one parallel pass counts the
// positive values below lo, equal to lo, equal to hi and above hi, and
// collects the few strictly between, among which the selection is exact.
// When the median falls outside the bracket (an unlucky sample), the
// histogram passes decide.
float median_of_positive(const float* v, std::size_t n)
{
    // Positions scattered by a multiplicative hash: a fixed stride would
    // alias with periodic images and sample one phase of them.
    constexpr std::uint64_t kSample = 1 << 15;
    std::vector<float> sample;
    sample.reserve(kSample);
    for (std::uint64_t j = 0; j < kSample && n > 0; ++j) {
        const float x = v[(j * 0x9E3779B97F4A7C15ull >> 11) % n];
        if (x > 0.0f)
            sample.push_back(x);
    }
    if (sample.size() < 64)
        return median_by_histograms(v, n);
    std::sort(sample.begin(), sample.end());
    const auto middle = static_cast<std::ptrdiff_t>(sample.size() / 2);
    const auto margin = static_cast<std::ptrdiff_t>(3 * std::sqrt(static_cast<double>(sample.size())) + 16);
    const float lo = sample[static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, middle - margin))];
    const float hi = sample[static_cast<std::size_t>(std::min<std::ptrdiff_t>(
        static_cast<std::ptrdiff_t>(sample.size()) - 1, middle + margin))];

    // Counted in vectors; the few values between lo and hi are collected
    // only from the blocks that hold any.
    const FilterKernels& kernels = filter_kernels();
    const auto count = static_cast<std::int64_t>(n);
    const std::int64_t blocks = (count + kBlock - 1) / kBlock;
    std::vector<BracketCounts> parts(static_cast<std::size_t>(blocks));
    std::vector<std::vector<float>> parts_between(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t begin = b * kBlock, end = std::min(count, begin + kBlock);
        BracketCounts& c = parts[static_cast<std::size_t>(b)];
        kernels.count_bracket(v + begin, static_cast<std::int32_t>(end - begin), lo, hi, c);
        if (c.between > 0)
            for (std::int64_t i = begin; i < end; ++i)
                if (v[i] > lo && v[i] < hi)
                    parts_between[static_cast<std::size_t>(b)].push_back(v[i]);
    }
    BracketCounts all;
    std::vector<float> between;
    between.reserve(std::accumulate(parts.begin(), parts.end(), std::size_t{0},
                                    [](std::size_t sum, const BracketCounts& c) { return sum + c.between; }));
    for (std::int64_t b = 0; b < blocks; ++b) {
        const BracketCounts& c = parts[static_cast<std::size_t>(b)];
        all.below += c.below;
        all.at_lo += c.at_lo;
        all.between += c.between;
        all.at_hi += c.at_hi;
        all.above += c.above;
        const std::vector<float>& part = parts_between[static_cast<std::size_t>(b)];
        between.insert(between.end(), part.begin(), part.end());
    }
    const std::uint64_t m = all.below + all.at_lo + all.between + all.at_hi + all.above;
    std::uint64_t rank = m / 2;
    if (rank < all.below)
        return median_by_histograms(v, n);
    rank -= all.below;
    if (rank < all.at_lo)
        return lo;
    rank -= all.at_lo;
    if (rank < all.between) {
        const auto nth = between.begin() + static_cast<std::ptrdiff_t>(rank);
        std::nth_element(between.begin(), nth, between.end());
        return *nth;
    }
    rank -= all.between;
    if (rank < all.at_hi)
        return hi;
    return median_by_histograms(v, n);
}

// Each pixel's order level as a byte (the level modulo 256), with the
// smallest and largest level. The bytes name the levels without ambiguity
// when they span fewer than 256; ok is false otherwise, or when an order is
// not a finite number of moderate size.
struct LevelBytes {
    BytePlane byte;
    std::int32_t lowest = 0, highest = 0;
    bool ok = true;
};

LevelBytes level_bytes(const float* variance, std::size_t n, float median, float alpha_min, float alpha_max)
{
    const FilterKernels& kernels = filter_kernels();
    LevelBytes levels;
    levels.byte.resize(n);
    const float d = alpha_max - alpha_min;
    const auto count = static_cast<std::int64_t>(n);
    const std::int64_t blocks = (count + kBlock - 1) / kBlock;
    std::vector<LevelRange> parts(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b)
        kernels.level_bytes(variance + b * kBlock, static_cast<std::int32_t>(std::min(kBlock, count - b * kBlock)),
                            median, d, alpha_max, levels.byte.data() + b * kBlock, parts[static_cast<std::size_t>(b)]);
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
    Plane variance(plane_size(width, height)); // every element is written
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
    Plane orders(variance.size()); // every element is written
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
    if (n == 0)
        return BytePlane();
    // Filled in parallel before any read; no need to clear it first. Once
    // the levels are known it becomes the magnitude plane.
    Plane variance(n);
    compute_variance(src, width, height, window, variance.data());
    const float median = median_of_positive(variance.data(), n);
    const LevelBytes levels = level_bytes(variance.data(), n, median, alpha_min, alpha_max);
    if (count != kKernelTaps || !levels.ok) {
        variance = Plane();
        return enhance_by_level_passes(src, order_map(src, width, height, window, alpha_min, alpha_max), width,
                                       height, count);
    }

    // Weights of every level, at the byte that names it.
    std::vector<float> table(kLevelTableSize, 0.0f);
    for (std::int32_t level = levels.lowest; level <= levels.highest; ++level) {
        const Weights weights = gl_weights(level_order(level), count);
        for (std::int32_t k = 0; k < kKernelTaps; ++k)
            table[static_cast<std::size_t>(k * kLevelStride + (level & 0xFF))] = weights[static_cast<std::size_t>(k)];
        table[static_cast<std::size_t>(kLevelOrderRow + (level & 0xFF))] = level_order(level);
    }

    const FilterKernels& kernels = filter_kernels();
    return stretch_magnitudes(width, height, [&](std::int32_t y, std::int32_t begin, std::int32_t end, float* out) {
        kernels.magnitude_row_levels(tap_rows(src.data(), width, height, y), table.data(),
                                     levels.byte.data() + static_cast<std::ptrdiff_t>(y) * width, begin, end, out);
    }, std::move(variance));
}
