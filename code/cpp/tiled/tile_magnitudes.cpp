// The magnitudes and the variances of one tile, computed on its halo plane
// with the kernels of the whole-image enhancements.
#include <fracenhance/adaptive_order.hpp>
#include <fracenhance/tiled.hpp>

#include "adaptive_order/level_table.hpp"
#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"
#include "tiled/halo_plane.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fracenhance {

using kernels::kKernelTaps;
using tiled::Destination;
using tiled::HaloPlane;
using tiled::kHaloSide;
using tiled::kHaloTop;

namespace {

// The tool's adaptive settings.
constexpr float kAlphaMin = 0.3f;
constexpr float kAlphaMax = 0.9f;
constexpr std::int32_t kRadius = kVarianceHalo;

// The tap rows of the tile's row ty: row ty itself and the eight above, all
// inside the halo plane, whose width makes every tap column inside too.
kernels::TapRows halo_tap_rows(const HaloPlane& halo, std::int32_t ty)
{
    kernels::TapRows r{};
    r.width = halo.width;
    for (std::int32_t k = 0; k < kKernelTaps; ++k)
        r.rows[k] = halo.row(ty + kHaloTop - k);
    return r;
}

// Calls row_magnitudes(rows, ty, out) for every row of the tile, rows in
// parallel: out[kHaloSide + tx] takes the magnitude of the tile's pixel
// (tx, ty), which lands at to.first[ty * to.stride + tx]. Where the room
// before a row is short of kHaloSide values (the first row of a plane of
// its own), the kernel writes a scratch row that is copied; elsewhere
// straight into place. With a range, the smallest and largest finite
// magnitudes are folded in while each row is still in the cache.
template <class RowMagnitudes>
void tile_rows(const HaloPlane& halo, const TileArea& tile, const Destination& to, MagnitudeRange* range,
               const RowMagnitudes& row_magnitudes)
{
    // Each thread's row and range, made before the region: an allocation
    // failing inside one would end the program instead of reaching the
    // caller.
    const auto row_room = static_cast<std::size_t>(halo.width);
    const auto threads = static_cast<std::size_t>(omp_get_max_threads());
    Plane scratch_rows(row_room * threads);
    std::vector<kernels::ValueRange> ranges(threads);
    const kernels::FilterKernels& kernel = kernels::filter_kernels();
#pragma omp parallel
    {
        const auto thread = static_cast<std::size_t>(omp_get_thread_num());
        float* scratch = scratch_rows.data() + row_room * thread;
        kernels::ValueRange& part = ranges[thread];
#pragma omp for schedule(dynamic)
        for (std::int32_t ty = 0; ty < tile.height; ++ty) {
            const std::ptrdiff_t offset = to.before + static_cast<std::ptrdiff_t>(ty) * to.stride;
            float* row = to.first + static_cast<std::ptrdiff_t>(ty) * to.stride;
            if (offset >= kHaloSide) {
                row_magnitudes(halo_tap_rows(halo, ty), ty, row - kHaloSide);
            } else {
                row_magnitudes(halo_tap_rows(halo, ty), ty, scratch);
                std::copy(scratch + kHaloSide, scratch + kHaloSide + tile.width, row);
            }
            if (range)
                kernel.finite_min_max(row, tile.width, part.lo, part.hi);
        }
    }
    if (range)
        for (const kernels::ValueRange& part : ranges)
            *range = merge_ranges(*range, MagnitudeRange{part.lo, part.hi});
}

bool whole_grey(const HaloPlane& halo)
{
    return kernels::adaptive_kernels().whole_grey(halo.samples.data(),
                                                  static_cast<std::int32_t>(halo.samples.size()));
}

// The direct sums over the window, samples in window order: the definition,
// for values whose sums single precision does not hold exactly.
void variance_rows_direct(const HaloPlane& halo, const TileArea& tile, Plane& out)
{
#pragma omp parallel for schedule(static)
    for (std::int32_t ty = 0; ty < tile.height; ++ty) {
        for (std::int32_t tx = 0; tx < tile.width; ++tx) {
            float sum = 0.0f, sum_of_squares = 0.0f;
            for (std::int32_t dy = -kRadius; dy <= kRadius; ++dy) {
                const float* row = halo.row(ty + kHaloTop + dy) + kHaloSide + tx;
                for (std::int32_t dx = -kRadius; dx <= kRadius; ++dx) {
                    const float s = row[dx];
                    sum = sum + s;
                    sum_of_squares = sum_of_squares + s * s;
                }
            }
            const float n = static_cast<float>((2 * kRadius + 1) * (2 * kRadius + 1));
            const float mean = sum / n;
            const float v = sum_of_squares / n - mean * mean;
            out[static_cast<std::size_t>(ty) * static_cast<std::size_t>(tile.width) + static_cast<std::size_t>(tx)] =
                v > 0.0f ? v : 0.0f;
        }
    }
}

// Whole grey values sum exactly in any order: column sums slid down each
// thread's block of rows, then windows of column sums.
void variance_rows_sliding(const HaloPlane& halo, const TileArea& tile, Plane& out)
{
    const kernels::AdaptiveKernels& kernel = kernels::adaptive_kernels();
    const std::int32_t columns = tile.width + 2 * kRadius;
    const std::int32_t first_column = kHaloSide - kRadius;
    // Each thread's column sums, made before the region (see tile_rows).
    const auto sums_room = static_cast<std::size_t>(columns);
    Plane column_sums(2 * sums_room * static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        float* const sum = column_sums.data() + 2 * sums_room * static_cast<std::size_t>(omp_get_thread_num());
        float* const squares = sum + sums_room;
        const auto add_row = [&](std::int32_t i, float sign) {
            kernel.accumulate_columns(halo.row(i) + first_column, columns, sign, sum, squares);
        };
        std::int32_t previous = -2;
#pragma omp for schedule(static)
        for (std::int32_t ty = 0; ty < tile.height; ++ty) {
            const std::int32_t centre = ty + kHaloTop;
            if (ty != previous + 1) {
                std::fill(sum, sum + columns, 0.0f);
                std::fill(squares, squares + columns, 0.0f);
                for (std::int32_t dy = -kRadius; dy <= kRadius; ++dy)
                    add_row(centre + dy, 1.0f);
            } else {
                // One pass over the sums: exact for whole grey values, so the
                // same as adding the new row and taking the old one away.
                kernel.slide_columns(halo.row(centre + kRadius) + first_column,
                                     halo.row(centre - kRadius - 1) + first_column, columns, sum, squares);
            }
            previous = ty;
            kernel.window_variance(sum, squares, tile.width, kRadius,
                                   out.data() + static_cast<std::ptrdiff_t>(ty) * tile.width);
        }
    }
}

Plane variance_of_halo(const HaloPlane& halo, const TileArea& tile)
{
    Plane variance(plane_size(tile.width, tile.height));
    if (whole_grey(halo))
        variance_rows_sliding(halo, tile, variance);
    else
        variance_rows_direct(halo, tile, variance);
    return variance;
}

// Orders whose levels a byte cannot name (not finite, or spanning 256 levels
// and more): each pixel filtered alone with its level's weights, the values
// that the whole image's level passes give it.
void magnitudes_by_pixel_levels(const HaloPlane& halo, const TileArea& tile, const Plane& orders,
                                const Destination& to, MagnitudeRange* range)
{
    std::map<std::int32_t, Weights> weights;
    for (const float order : orders) {
        const std::int32_t level = order_level(order);
        if (!weights.count(level))
            weights[level] = gl_weights(level_order(level), kKernelTaps);
    }
    const kernels::FilterKernels& scalar = kernels::scalar_path().filter;
    tile_rows(halo, tile, to, range, [&](const kernels::TapRows& rows, std::int32_t ty, float* out) {
        for (std::int32_t tx = 0; tx < tile.width; ++tx) {
            const float order = orders[static_cast<std::size_t>(ty) * static_cast<std::size_t>(tile.width) +
                                       static_cast<std::size_t>(tx)];
            const Weights& w = weights.at(order_level(order));
            scalar.magnitude_row(rows, w.data(), kHaloSide + tx, kHaloSide + tx + 1, out);
        }
    });
}

// The magnitudes of the tile, each pixel at the order level of its variance.
void magnitudes_from_variance(const HaloPlane& halo, const TileArea& tile, float median, Plane orders,
                              const Destination& to, MagnitudeRange* range)
{
    if (orders.size() != plane_size(tile.width, tile.height))
        throw std::invalid_argument("the variances do not match the tile");
    const float d = kAlphaMax - kAlphaMin;
    for (float& v : orders)
        v = kAlphaMax - (d * v) / (median + v);

    const kernels::AdaptiveKernels& kernel = kernels::adaptive_kernels();
    BytePlane level(orders.size());
    kernels::LevelRange span;
    kernel.level_bytes(orders.data(), static_cast<std::int32_t>(orders.size()), level.data(), span);
    if (span.wild || !(span.highest - span.lowest < 256.0f))
        return magnitudes_by_pixel_levels(halo, tile, orders, to, range);

    const kernels::LevelTable table =
        level_weight_table(static_cast<std::int32_t>(span.lowest), static_cast<std::int32_t>(span.highest));
    const std::size_t halo_width = static_cast<std::size_t>(halo.width);
    std::vector<std::uint8_t> level_rows(halo_width * static_cast<std::size_t>(omp_get_max_threads()));
    tile_rows(halo, tile, to, range, [&](const kernels::TapRows& rows, std::int32_t ty, float* out) {
        // The kernel indexes levels by halo column, like its output: a row
        // with kHaloSide levels before it is read in place, the first copied.
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(ty) * tile.width;
        const std::uint8_t* row_levels = nullptr;
        if (offset >= kHaloSide) {
            row_levels = level.data() + (offset - kHaloSide);
        } else {
            std::uint8_t* copy = level_rows.data() + halo_width * static_cast<std::size_t>(omp_get_thread_num());
            std::copy_n(level.begin() + offset, tile.width, copy + kHaloSide);
            row_levels = copy;
        }
        kernel.magnitude_row_levels(rows, table, row_levels, kHaloSide, kHaloSide + tile.width, out);
    });
}

void fixed_rows(const HaloPlane& halo, const TileArea& tile, float alpha, const Destination& to,
                MagnitudeRange* range)
{
    const Weights weights = gl_weights(alpha, kKernelTaps);
    const kernels::FilterKernels& kernel = kernels::filter_kernels();
    tile_rows(halo, tile, to, range, [&](const kernels::TapRows& rows, std::int32_t, float* out) {
        kernel.magnitude_row(rows, weights.data(), kHaloSide, kHaloSide + tile.width, out);
    });
}

Plane own_plane(const TileArea& tile)
{
    return Plane(plane_size(tile.width, tile.height));
}

} // namespace

Plane tiled::halo_magnitudes_fixed(const HaloPlane& halo, const TileArea& tile, float alpha)
{
    Plane magnitudes = own_plane(tile);
    fixed_rows(halo, tile, alpha, Destination{magnitudes.data(), tile.width, 0}, nullptr);
    return magnitudes;
}

MagnitudeRange tiled::halo_magnitudes_fixed(const HaloPlane& halo, const TileArea& tile, float alpha,
                                            const Destination& to)
{
    MagnitudeRange range;
    fixed_rows(halo, tile, alpha, to, &range);
    return range;
}

Plane tiled::halo_variance(const HaloPlane& halo, const TileArea& tile)
{
    return variance_of_halo(halo, tile);
}

Plane tiled::halo_magnitudes_adaptive(const HaloPlane& halo, const TileArea& tile, float median, Plane&& variance)
{
    Plane magnitudes = own_plane(tile);
    magnitudes_from_variance(halo, tile, median, std::move(variance), Destination{magnitudes.data(), tile.width, 0},
                             nullptr);
    return magnitudes;
}

MagnitudeRange tiled::halo_magnitudes_adaptive(const HaloPlane& halo, const TileArea& tile, float median,
                                               Plane&& variance, const Destination& to)
{
    MagnitudeRange range;
    magnitudes_from_variance(halo, tile, median, std::move(variance), to, &range);
    return range;
}

Plane tile_magnitudes_fixed(const TileSource& source, const TileArea& tile, float alpha)
{
    return tiled::halo_magnitudes_fixed(tiled::gather_halo_plane(source, tile), tile, alpha);
}

Plane tile_variance(const TileSource& source, const TileArea& tile)
{
    return variance_of_halo(tiled::gather_halo_plane(source, tile), tile);
}

Plane tile_magnitudes_adaptive(const TileSource& source, const TileArea& tile, float median)
{
    const HaloPlane halo = tiled::gather_halo_plane(source, tile);
    return tiled::halo_magnitudes_adaptive(halo, tile, median, variance_of_halo(halo, tile));
}

Plane tile_magnitudes_adaptive(const TileSource& source, const TileArea& tile, float median, Plane&& variance)
{
    return tiled::halo_magnitudes_adaptive(tiled::gather_halo_plane(source, tile), tile, median, std::move(variance));
}

MagnitudeRange magnitude_range(const Plane& magnitudes)
{
    kernels::ValueRange r;
    const kernels::FilterKernels& kernel = kernels::filter_kernels();
    const auto n = static_cast<std::int64_t>(magnitudes.size());
    for (std::int64_t begin = 0; begin < n; begin += kernels::kPlaneBlock)
        kernel.finite_min_max(magnitudes.data() + begin,
                              static_cast<std::int32_t>(std::min(kernels::kPlaneBlock, n - begin)), r.lo, r.hi);
    return MagnitudeRange{r.lo, r.hi};
}

MagnitudeRange merge_ranges(const MagnitudeRange& a, const MagnitudeRange& b)
{
    return MagnitudeRange{b.lo < a.lo ? b.lo : a.lo, b.hi > a.hi ? b.hi : a.hi};
}

BytePlane stretch_tile(const Plane& magnitudes, const MagnitudeRange& whole_range)
{
    return kernels::stretch_to_bytes(magnitudes.data(), static_cast<std::int64_t>(magnitudes.size()),
                                     kernels::ValueRange{whole_range.lo, whole_range.hi});
}

WordPlane stretch_tile_words(const Plane& magnitudes, const MagnitudeRange& whole_range)
{
    return kernels::stretch_to_words(magnitudes.data(), static_cast<std::int64_t>(magnitudes.size()),
                                     kernels::ValueRange{whole_range.lo, whole_range.hi});
}

} // namespace fracenhance
