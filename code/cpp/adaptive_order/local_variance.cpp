// The local variance map: the population variance of every pixel's
// (2r+1) x (2r+1) neighbourhood, mirrored at the edges.
#include <fracenhance/adaptive_order.hpp>

#include "adaptive_order/median_sample.hpp"
#include "adaptive_order/variance_map.hpp"
#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace fracenhance {

using kernels::AdaptiveKernels;
using kernels::adaptive_kernels;
using kernels::kPlaneBlock;
using kernels::piece_taken;

namespace {

// The direct sums over the (2r+1)^2 window at (x, y), samples in window
// order.
float variance_at(const float* src, std::int32_t width, std::int32_t height, std::int32_t r, std::int32_t x,
                  std::int32_t y)
{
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
    return v > 0.0f ? v : 0.0f;
}

void variance_row_direct(const float* src, std::int32_t width, std::int32_t height, std::int32_t r,
                         std::int32_t y, float* out)
{
    for (std::int32_t x = 0; x < width; ++x)
        out[x] = variance_at(src, width, height, r, x, y);
}

// Windows up to 15 x 15 of whole numbers of magnitude at most 255 have sums
// and sums of squares below 2^24 at every step, so single precision adds
// them exactly in any order: column sums slid down the rows, then windows
// of column sums, give the direct sums' bits.
constexpr std::int32_t kMaxExactRadius = 7;

// Rows of the column sums' pieces: each piece starts its sums afresh from
// 2r + 1 rows and slides them down the rest, which costs a few percent at
// 64 rows, while a 4096-row plane still gives 64 pieces to hand out, so a
// thread the system keeps waiting holds up one small piece. The sums are
// exact, so no value depends on where a piece begins.
constexpr std::int32_t kVariancePieceRows = 64;

// Fills out with the local variance of every pixel, rows in parallel. The
// column sums are only taken when every sample is a whole grey value, which
// the rows are checked for as they enter the sums; when one is not, the rows
// are done again with the direct sums. When sample is not empty, sample[j]
// becomes the variance at sample_position(j), read in the same parallel
// region once every row is written.
void compute_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window, float* out,
                      std::vector<float>& sample)
{
    const AdaptiveKernels& kernels = adaptive_kernels();
    const std::int32_t r = window / 2;
    const std::size_t n = plane_size(width, height);
    const auto samples = static_cast<std::int64_t>(sample.size());
    const auto take_sample = [&] {
#pragma omp for schedule(static)
        for (std::int64_t j = 0; j < samples; ++j)
            sample[static_cast<std::size_t>(j)] = out[sample_position(j, n)];
    };
    const auto direct = [&] {
#pragma omp parallel
        {
#pragma omp for schedule(static)
            for (std::int32_t y = 0; y < height; ++y)
                variance_row_direct(src.data(), width, height, r, y, out + static_cast<std::ptrdiff_t>(y) * width);
            take_sample();
        }
    };
    if (r < 0 || r > kMaxExactRadius) {
        direct();
        return;
    }
    const auto row = [&](std::int32_t y) {
        return src.data() + static_cast<std::ptrdiff_t>(reflect_index(y, height)) * width;
    };
    // Column sums of the window's rows, with r mirrored columns on each
    // side, slid down each piece of rows one row at a time. Every
    // source row enters some thread's sums with sign +1, so each is checked
    // there. The threads' rows are made here: an exception inside the
    // parallel region would end the program instead of reaching the caller.
    const auto extended = static_cast<std::size_t>(width + 2 * r);
    const auto threads = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<float> rows(2 * extended * threads);
    std::vector<std::uint8_t> not_whole(threads * 64, 0);
#pragma omp parallel
    {
        const auto thread = static_cast<std::size_t>(omp_get_thread_num());
        float* sum = rows.data() + 2 * extended * thread;
        float* squares = sum + extended;
        float* column_sum = sum + r;
        float* column_squares = squares + r;
        bool whole = true;
        const auto add = [&](const float* source_row) {
            whole = whole && kernels.whole_grey(source_row, width);
            kernels.accumulate_columns(source_row, width, 1.0f, column_sum, column_squares);
        };
        std::int32_t previous = -2;
#pragma omp for schedule(dynamic, kVariancePieceRows)
        for (std::int32_t y = 0; y < height; ++y) {
            if (y % kVariancePieceRows == 0)
                piece_taken();
            if (y != previous + 1) {
                std::fill(sum, sum + extended, 0.0f);
                std::fill(squares, squares + extended, 0.0f);
                for (std::int32_t dy = -r; dy <= r; ++dy)
                    add(row(y + dy));
            } else {
                whole = kernels.slide_columns(row(y + r), row(y - r - 1), width, column_sum, column_squares) && whole;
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
        not_whole[thread * 64] = !whole;
        // Values that are wrong when a sample was not whole; they are then
        // taken again.
        take_sample();
    }
    if (std::any_of(not_whole.begin(), not_whole.end(), [](std::uint8_t flag) { return flag != 0; }))
        direct();
}

} // namespace

VarianceMap variance_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window)
{
    const std::size_t n = plane_size(width, height);
    VarianceMap map;
    map.variance = Plane(n); // every element is written
    std::vector<float> sample(n > 0 ? kMedianSample : 0);
    compute_variance(src, width, height, window, map.variance.data(), sample);
    map.median = median_with_sample(map.variance.data(), n, std::move(sample));
    return map;
}

Plane local_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window)
{
    Plane variance(plane_size(width, height)); // every element is written
    std::vector<float> no_sample;
    compute_variance(src, width, height, window, variance.data(), no_sample);
    return variance;
}

} // namespace fracenhance
