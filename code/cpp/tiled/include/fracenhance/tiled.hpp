// The enhancement of an image too large for one plane, tile by tile, with
// the same bits as enhance_fixed / enhance_adaptive on the whole image.
// Public: installed as <fracenhance/tiled.hpp>.
//
// The whole image is never held: each tile reads its own samples and a halo
// around them, mirrored in whole-image coordinates, and the two statistics
// that span the whole image combine exactly from per-tile parts:
//
//   fixed:     parts  = magnitude_range(tile_magnitudes_fixed(...)) per tile
//              range  = merge_ranges of all parts
//              result = stretch_tile(tile_magnitudes_fixed(...), range) per tile
//                       (stretch_tile_words for 16-bit results)
//   adaptive:  upper  = sum of upper_bits_histogram(tile_variance(...))
//              bucket = median_bucket(upper)
//              lower  = sum of lower_bits_histogram(tile_variance(...), bucket)
//              median = median_from_lower(bucket, lower)
//              then as fixed with tile_magnitudes_adaptive(..., median)
//
// The settings are the tool's: nine weights, the 7 x 7 variance window and
// orders from 0.3 to 0.9. Whole-image coordinates are 64-bit, so the whole
// may exceed 2^31 pixels; each tile, with its halo, stays within a plane's
// signed 32-bit count. Threads, bit-exactness and failures as stated in
// fractional_filter.hpp; a tile or source that does not fit the whole image
// throws std::invalid_argument.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>
#include <vector>

namespace fracenhance {

// Samples each side of a tile that its results depend on: the nine taps of
// the filter reach eight pixels left, right and up; the 7 x 7 window three
// in every direction.
constexpr std::int32_t kFilterHalo = 8;
constexpr std::int32_t kVarianceHalo = 3;

// A rectangle of the whole image, its top left corner at column x, row y.
struct TileArea {
    std::int64_t x = 0, y = 0;
    std::int32_t width = 0, height = 0;
};

// Grey values of an area of a whole image of whole_width x whole_height:
// the sample at whole-image column x, row y is
// samples[(y - area.y) * row_stride + (x - area.x)]. Only read.
struct TileSource {
    const float* samples = nullptr;
    std::int64_t row_stride = 0;
    TileArea area;
    std::int64_t whole_width = 0, whole_height = 0;
};

// reflect_index in 64 bits: the mirror about the edge sample without
// repeating it, periodic for positions beyond one mirror. n >= 1.
std::int64_t reflect_coordinate(std::int64_t i, std::int64_t n);

// The smallest area of the whole image that holds every sample the tile's
// results read, mirrored positions included: what a TileSource must cover.
TileArea tile_source_area(const TileArea& tile, std::int64_t whole_width, std::int64_t whole_height);

// The directional magnitudes of the tile's pixels with one order, row-major
// tile.width x tile.height: the values that enhance_fixed stretches.
Plane tile_magnitudes_fixed(const TileSource& source, const TileArea& tile, float alpha);

// The local variances (7 x 7) of the tile's pixels, row-major.
Plane tile_variance(const TileSource& source, const TileArea& tile);

// The median of the positive variances of the whole image, by an exact
// selection over 32-bit patterns (positive floats order like their bits):
// first counted by the upper 16 bits, then, inside the bucket that holds
// the median, by the lower 16. Histograms of tiles add up bin by bin.
constexpr std::size_t kHistogramBins = 1 << 16;
using Histogram = std::vector<std::uint64_t>;
Histogram upper_bits_histogram(const Plane& variance);
void add_histogram(Histogram& total, const Histogram& part);
// The same counts added into a histogram of kHistogramBins bins, so that
// one per thread serves many tiles.
void count_upper_bits(const Plane& variance, Histogram& counts);

// Where the median stands: in the bucket of upper bits `upper`, at `rank`
// among that bucket's values. found is false when no variance is positive;
// the median is then 1.0 and no second pass is needed.
struct MedianBucket {
    bool found = false;
    std::uint32_t upper = 0;
    std::uint64_t rank = 0;
};
MedianBucket median_bucket(const Histogram& upper_total);
Histogram lower_bits_histogram(const Plane& variance, const MedianBucket& bucket);
void count_lower_bits(const Plane& variance, const MedianBucket& bucket, Histogram& counts);
// The median itself, equal to positive_median of the whole variance plane.
float median_from_lower(const MedianBucket& bucket, const Histogram& lower_total);

// The directional magnitudes of the tile's pixels, each at its own order
// level from its variance and the whole image's median: the values that
// enhance_adaptive stretches.
Plane tile_magnitudes_adaptive(const TileSource& source, const TileArea& tile, float median);
// The same from the tile's variances (tile_variance of this source and
// tile), which a caller that counted them for the median still holds: they
// are not computed again, and their storage becomes the result's.
Plane tile_magnitudes_adaptive(const TileSource& source, const TileArea& tile, float median, Plane&& variance);

// The smallest and largest finite magnitude; ranges of tiles merge into the
// whole image's. An empty range (no finite value) has lo > hi.
struct MagnitudeRange {
    float lo = __builtin_inff();
    float hi = -__builtin_inff();
};
MagnitudeRange magnitude_range(const Plane& magnitudes);
MagnitudeRange merge_ranges(const MagnitudeRange& a, const MagnitudeRange& b);

// The tile's bytes: its magnitudes stretched with the whole image's range,
// as normalize_to_bytes stretches the whole magnitude plane.
BytePlane stretch_tile(const Plane& magnitudes, const MagnitudeRange& whole_range);
// The tile's 16-bit results: the same stretch onto 0..65535, as
// normalize_to_words stretches the whole magnitude plane.
WordPlane stretch_tile_words(const Plane& magnitudes, const MagnitudeRange& whole_range);

} // namespace fracenhance
