// A tile's samples with the halo its results read, gathered once from the
// caller's source at mirrored whole-image positions, so that the filter and
// the variance run on it without any mirroring of their own. Internal.
#pragma once

#include <fracenhance/tiled.hpp>

#include <cstddef>
#include <cstdint>

namespace fracenhance::tiled {

// Halo columns on each side, rows above (the taps look up) and below (the
// variance window only).
constexpr std::int32_t kHaloSide = kFilterHalo;
constexpr std::int32_t kHaloTop = kFilterHalo;
constexpr std::int32_t kHaloBottom = kVarianceHalo;

// Element (j, i) is the whole image's sample at column
// reflect_coordinate(tile.x - kHaloSide + j), row
// reflect_coordinate(tile.y - kHaloTop + i); the tile's pixel (tx, ty) is
// element (tx + kHaloSide, ty + kHaloTop).
struct HaloPlane {
    Plane samples;
    std::int32_t width = 0, height = 0;
    const float* row(std::int32_t i) const { return samples.data() + static_cast<std::ptrdiff_t>(i) * width; }
};

// Throws std::invalid_argument when the tile does not lie in the whole
// image or the source does not cover tile_source_area.
HaloPlane gather_halo_plane(const TileSource& source, const TileArea& tile);

// Where a tile's magnitudes go: pixel (tx, ty) to first[ty * stride + tx].
// `before` values of room precede first (first[-before] is the start of
// its allocation): with kHaloSide of them the kernels write every row
// straight into place.
struct Destination {
    float* first = nullptr;
    std::ptrdiff_t stride = 0;
    std::ptrdiff_t before = 0;
};

// The tile computations of tiled.hpp on a halo plane already gathered, for
// a caller that keeps it across many runs of one image.
Plane halo_magnitudes_fixed(const HaloPlane& halo, const TileArea& tile, float alpha);
Plane halo_variance(const HaloPlane& halo, const TileArea& tile);
// From the tile's variances (halo_variance of this halo), which it takes.
Plane halo_magnitudes_adaptive(const HaloPlane& halo, const TileArea& tile, float median, Plane&& variance);

// The same magnitudes written to `to`, for a caller that places several
// tiles in one plane; returns their smallest and largest finite value,
// found while each row is in the cache.
MagnitudeRange halo_magnitudes_fixed(const HaloPlane& halo, const TileArea& tile, float alpha,
                                     const Destination& to);
MagnitudeRange halo_magnitudes_adaptive(const HaloPlane& halo, const TileArea& tile, float median,
                                        Plane&& variance, const Destination& to);

} // namespace fracenhance::tiled
