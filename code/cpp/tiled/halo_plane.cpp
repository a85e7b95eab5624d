/*
 * Copies a tile and its surrounding halo out of a larger image, mirroring coordinates that fall
 * outside that image. tile_source_area works out which part of the image the copy will read, and
 * gather_halo_plane checks the caller's source against it before reading any sample. Both rely on
 * reflect_coordinate, so the area checked and the samples read follow the same rule.
 */
#include "tiled/halo_plane.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace fracenhance {

// Mirrors about the edge samples without repeating them, with a period of 2n - 2. For n = 5 the
// period is 8: i = -2 becomes 6 and then 8 - 6 = 2, and i = 5 becomes 8 - 5 = 3.
std::int64_t reflect_coordinate(std::int64_t i, std::int64_t n)
{
    if (i >= 0 && i < n)
        return i;
    // The period would be 0 here, and the remainder below would divide by it.
    if (n == 1)
        return 0;
    const std::int64_t period = 2 * n - 2;
    std::int64_t m = i % period;
    // The remainder of a negative number is negative or zero in C++, so it is moved into 0 ..
    // period - 1.
    if (m < 0)
        m += period;
    return m < n ? m : period - m;
}

namespace {

struct Span {
    std::int64_t lo, hi; // [lo, hi)
};

// The smallest span of 0 .. n - 1 holding the mirror of every coordinate
// of [begin, end). The part inside is itself; only the few coordinates
// outside need mirroring.
Span mirrored_span(std::int64_t begin, std::int64_t end, std::int64_t n)
{
    Span s{std::max<std::int64_t>(begin, 0), std::min(end, n)};
    // An empty start with its ends reversed, which the first coordinate taken replaces through min
    // and max.
    if (s.lo >= s.hi)
        s = {n, 0};
    const auto take = [&](std::int64_t c) {
        const std::int64_t r = reflect_coordinate(c, n);
        s.lo = std::min(s.lo, r);
        s.hi = std::max(s.hi, r + 1);
    };
    // For begin = -4, end = 3 and n = 10 the inside part is [0, 3); the mirrors 4 to 1 widen it to
    // [0, 5).
    for (std::int64_t c = begin; c < std::min<std::int64_t>(end, 0); ++c)
        take(c);
    for (std::int64_t c = std::max(begin, n); c < end; ++c)
        take(c);
    return s;
}

bool inside(const TileArea& inner, const TileArea& outer)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Must pass before any mirroring, which needs a size of at least 1.
void check_tile(const TileArea& tile, std::int64_t whole_width, std::int64_t whole_height)
{
    if (whole_width < 1 || whole_height < 1)
        throw std::invalid_argument("the whole image must have at least one pixel");
    if (tile.width < 1 || tile.height < 1 || tile.x < 0 || tile.y < 0 || tile.x + tile.width > whole_width ||
        tile.y + tile.height > whole_height)
        throw std::invalid_argument("the tile does not lie inside the whole image");
}

} // namespace

TileArea tile_source_area(const TileArea& tile, std::int64_t whole_width, std::int64_t whole_height)
{
    check_tile(tile, whole_width, whole_height);
    const Span columns = mirrored_span(tile.x - tiled::kHaloSide, tile.x + tile.width + tiled::kHaloSide, whole_width);
    const Span rows =
        mirrored_span(tile.y - tiled::kHaloTop, tile.y + tile.height + tiled::kHaloBottom, whole_height);
    return TileArea{columns.lo, rows.lo, static_cast<std::int32_t>(columns.hi - columns.lo),
                    static_cast<std::int32_t>(rows.hi - rows.lo)};
}

tiled::HaloPlane tiled::gather_halo_plane(const TileSource& source, const TileArea& tile)
{
    const TileArea needed = tile_source_area(tile, source.whole_width, source.whole_height);
    // Every mirrored position lies in needed, so this one test covers all the reads below. The
    // stride counts samples, not bytes.
    if (!source.samples || !inside(needed, source.area) || source.row_stride < source.area.width)
        throw std::invalid_argument("the tile's source does not cover the samples it reads");
    // The halo is taken from the limit rather than added to the tile, so that the test itself
    // cannot overflow; the sums follow only once it has passed.
    if (tile.width > kMaxPixels - 2 * kHaloSide || tile.height > kMaxPixels - kHaloTop - kHaloBottom)
        throw std::length_error("the tile with its halo does not fit a plane");
    HaloPlane halo;
    halo.width = tile.width + 2 * kHaloSide;
    halo.height = tile.height + kHaloTop + kHaloBottom;
    halo.samples.resize(plane_size(halo.width, halo.height));

    // Offsets into the source of every column and row of the halo plane.
    std::vector<std::int64_t> column(static_cast<std::size_t>(halo.width));
    // The column offsets are the same for every row, so they are mirrored once here and only read
    // by the threads below.
    for (std::int32_t j = 0; j < halo.width; ++j)
        column[static_cast<std::size_t>(j)] =
            reflect_coordinate(tile.x - kHaloSide + j, source.whole_width) - source.area.x;
    // The tile's first column lies inside the image, so this is tile.x - source.area.x.
    const std::int64_t first = column[kHaloSide];
#pragma omp parallel for schedule(static)
    // Each iteration writes only its own row of the halo plane, so the rows need no locking.
    for (std::int32_t i = 0; i < halo.height; ++i) {
        const float* in = source.samples +
                          (reflect_coordinate(tile.y - kHaloTop + i, source.whole_height) - source.area.y) *
                              source.row_stride;
        // Widened before the multiplication, so that the offset is not computed in 32 bits.
        float* out = halo.samples.data() + static_cast<std::ptrdiff_t>(i) * halo.width;
        for (std::int32_t j = 0; j < kHaloSide; ++j)
            out[j] = in[column[static_cast<std::size_t>(j)]];
        // The tile's own columns are never mirrored.
        std::copy(in + first, in + first + tile.width, out + kHaloSide);
        // The right halo starts just after the tile's columns and goes through the offset table
        // like the left one.
        for (std::int32_t j = kHaloSide + tile.width; j < halo.width; ++j)
            out[j] = in[column[static_cast<std::size_t>(j)]];
    }
    return halo;
}

} // namespace fracenhance
