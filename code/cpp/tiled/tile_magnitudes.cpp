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
// parallel: out has a halo plane row's room and takes the magnitudes of
// columns kHaloSide .. kHaloSide + width - 1, copied to the tile's row.
template <class RowMagnitudes>
Plane tile_rows(const HaloPlane& halo, const TileArea& tile, const RowMagnitudes& row_magnitudes)
{
    Plane magnitudes(plane_size(tile.width, tile.height));
    // Each thread's row, made before the region: an allocation failing
    // inside one would end the program instead of reaching the caller.
    const auto row_room = static_cast<std::size_t>(halo.width);
    Plane scratch_rows(row_room * static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        float* scratch = scratch_rows.data() + row_room * static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(dynamic)
        for (std::int32_t ty = 0; ty < tile.height; ++ty) {
            row_magnitudes(halo_tap_rows(halo, ty), ty, scratch);
            std::copy(scratch + kHaloSide, scratch + kHaloSide + tile.width,
                      magnitudes.begin() + static_cast<std::ptrdiff_t>(ty) * tile.width);
        }
    }
    return magnitudes;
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
                add_row(centre + kRadius, 1.0f);
                add_row(centre - kRadius - 1, -1.0f);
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
Plane magnitudes_by_pixel_levels(const HaloPlane& halo, const TileArea& tile, const Plane& orders)
{
    std::map<std::int32_t, Weights> weights;
    for (const float order : orders) {
        const std::int32_t level = order_level(order);
        if (!weights.count(level))
            weights[level] = gl_weights(level_order(level), kKernelTaps);
    }
    const kernels::FilterKernels& scalar = kernels::scalar_path().filter;
    return tile_rows(halo, tile, [&](const kernels::TapRows& rows, std::int32_t ty, float* out) {
        for (std::int32_t tx = 0; tx < tile.width; ++tx) {
            const float order = orders[static_cast<std::size_t>(ty) * static_cast<std::size_t>(tile.width) +
                                       static_cast<std::size_t>(tx)];
            const Weights& w = weights.at(order_level(order));
            scalar.magnitude_row(rows, w.data(), kHaloSide + tx, kHaloSide + tx + 1, out);
        }
    });
}

// The magnitudes of the tile, each pixel at the order level of its variance.
Plane magnitudes_from_variance(const HaloPlane& halo, const TileArea& tile, float median, Plane orders)
{
    const float d = kAlphaMax - kAlphaMin;
    for (float& v : orders)
        v = kAlphaMax - (d * v) / (median + v);

    const kernels::AdaptiveKernels& kernel = kernels::adaptive_kernels();
    BytePlane level(orders.size());
    kernels::LevelRange span;
    kernel.level_bytes(orders.data(), static_cast<std::int32_t>(orders.size()), level.data(), span);
    if (span.wild || !(span.highest - span.lowest < 256.0f))
        return magnitudes_by_pixel_levels(halo, tile, orders);

    const kernels::LevelTable table =
        level_weight_table(static_cast<std::int32_t>(span.lowest), static_cast<std::int32_t>(span.highest));
    const std::size_t halo_width = static_cast<std::size_t>(halo.width);
    std::vector<std::uint8_t> level_rows(halo_width * static_cast<std::size_t>(omp_get_max_threads()));
    return tile_rows(halo, tile, [&](const kernels::TapRows& rows, std::int32_t ty, float* out) {
        // The kernel indexes levels by halo column, like its output.
        std::uint8_t* row_levels = level_rows.data() + halo_width * static_cast<std::size_t>(omp_get_thread_num());
        std::copy_n(level.begin() + static_cast<std::ptrdiff_t>(ty) * tile.width, tile.width, row_levels + kHaloSide);
        kernel.magnitude_row_levels(rows, table, row_levels, kHaloSide, kHaloSide + tile.width, out);
    });
}

} // namespace

Plane tiled::halo_magnitudes_fixed(const HaloPlane& halo, const TileArea& tile, float alpha)
{
    const Weights weights = gl_weights(alpha, kKernelTaps);
    const kernels::FilterKernels& kernel = kernels::filter_kernels();
    return tile_rows(halo, tile, [&](const kernels::TapRows& rows, std::int32_t, float* out) {
        kernel.magnitude_row(rows, weights.data(), kHaloSide, kHaloSide + tile.width, out);
    });
}

Plane tiled::halo_variance(const HaloPlane& halo, const TileArea& tile)
{
    return variance_of_halo(halo, tile);
}

Plane tiled::halo_magnitudes_adaptive(const HaloPlane& halo, const TileArea& tile, float median, Plane&& variance)
{
    if (variance.size() != plane_size(tile.width, tile.height))
        throw std::invalid_argument("the variances do not match the tile");
    return magnitudes_from_variance(halo, tile, median, std::move(variance));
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
    return magnitudes_from_variance(halo, tile, median, variance_of_halo(halo, tile));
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
