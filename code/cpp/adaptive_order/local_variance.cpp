// The local variance map: the population variance of every pixel's
// (2r+1) x (2r+1) neighbourhood, mirrored at the edges.
#include <fracenhance/adaptive_order.hpp>

#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fracenhance {

using kernels::AdaptiveKernels;
using kernels::adaptive_kernels;
using kernels::kPlaneBlock;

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

bool whole_grey_values(const Plane& src, const AdaptiveKernels& kernels)
{
    const auto n = static_cast<std::int64_t>(src.size());
    const std::int64_t blocks = (n + kPlaneBlock - 1) / kPlaneBlock;
    bool whole = true;
#pragma omp parallel for schedule(static) reduction(&& : whole)
    for (std::int64_t b = 0; b < blocks; ++b)
        whole = whole && kernels.whole_grey(src.data() + b * kPlaneBlock,
                                            static_cast<std::int32_t>(std::min(kPlaneBlock, n - b * kPlaneBlock)));
    return whole;
}

// Fills out with the local variance of every pixel, rows in parallel.
void compute_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window, float* out)
{
    const AdaptiveKernels& kernels = adaptive_kernels();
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
    // Column sums of the window's rows, with r mirrored columns on each
    // side, slid down each thread's block of rows one row at a time. The
    // threads' rows are made here: an exception inside the parallel region
    // would end the program instead of reaching the caller.
    const auto extended = static_cast<std::size_t>(width + 2 * r);
    std::vector<float> rows(2 * extended * static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        float* sum = rows.data() + 2 * extended * static_cast<std::size_t>(omp_get_thread_num());
        float* squares = sum + extended;
        float* column_sum = sum + r;
        float* column_squares = squares + r;
        std::int32_t previous = -2;
#pragma omp for schedule(static)
        for (std::int32_t y = 0; y < height; ++y) {
            if (y != previous + 1) {
                std::fill(sum, sum + extended, 0.0f);
                std::fill(squares, squares + extended, 0.0f);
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
            kernels.window_variance(sum, squares, width, r, out + static_cast<std::ptrdiff_t>(y) * width);
        }
    }
}

} // namespace

Plane local_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window)
{
    Plane variance(plane_size(width, height)); // every element is written
    compute_variance(src, width, height, window, variance.data());
    return variance;
}

} // namespace fracenhance
