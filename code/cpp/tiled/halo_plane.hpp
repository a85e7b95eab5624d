// A tile's samples with the halo its results read, gathered once from the
// caller's source at mirrored whole-image positions, so that the filter and
// the variance run on it without any mirroring of their own. Internal.
#pragma once

#include <fracenhance/tiled.hpp>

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

// The tile computations of tiled.hpp on a halo plane already gathered, for
// a caller that keeps it across many runs of one image.
Plane halo_magnitudes_fixed(const HaloPlane& halo, const TileArea& tile, float alpha);
Plane halo_variance(const HaloPlane& halo, const TileArea& tile);
// From the tile's variances (halo_variance of this halo), which become the
// result's storage.
Plane halo_magnitudes_adaptive(const HaloPlane& halo, const TileArea& tile, float median, Plane&& variance);

} // namespace fracenhance::tiled
