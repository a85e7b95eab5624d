// The fused schedule of the enhancements: magnitudes computed strip by strip
// on all threads, their range found on the way, then stretched to bytes.
// Internal to the library.
#pragma once

#include "kernels/kernels.hpp"
#include "kernels/row_ring.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace fracenhance::kernels {

// Nine rows of a 512-column strip take 18 KiB, inside every L1 data cache;
// whole rows of a wide image would be served from L2 at a third of the speed.
constexpr std::int32_t kStripWidth = 512;
// Each band reloads the eight rows above it, so bands are not too short.
constexpr std::int32_t kBandHeight = 32;

// Blocks of the flat loops over whole planes: 64 KiB of floats stay in L2
// while a block is worked on, and a 4096 x 4096 plane still gives a
// thousand blocks to share among threads. No result depends on the size.
constexpr std::int64_t kPlaneBlock = 1 << 14;

// Source rows above an output row that its taps read.
constexpr std::int32_t kRowsAbove = kKernelTaps - 1;

// Below this range every byte is 0: a flat image is black.
constexpr float kFlatRange = 1e-8f;

// The smallest and largest finite value met so far.
struct ValueRange {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
};

inline ValueRange merge_ranges(const std::vector<ValueRange>& parts)
{
    ValueRange all;
    for (const ValueRange& p : parts) {
        all.lo = p.lo < all.lo ? p.lo : all.lo;
        all.hi = p.hi > all.hi ? p.hi : all.hi;
    }
    return all;
}

// Calls visit(y, begin, end) for every strip of every row, bands of rows in
// parallel, strips of a band left to right, rows of a strip top to bottom.
// A work-sharing loop: call it inside a parallel region.
template <class Visit>
void for_each_strip(std::int32_t width, std::int32_t height, const Visit& visit)
{
    const std::int32_t bands = (height + kBandHeight - 1) / kBandHeight;
#pragma omp for schedule(dynamic)
    for (std::int32_t band = 0; band < bands; ++band) {
        piece_taken();
        const std::int32_t top = band * kBandHeight;
        const std::int32_t bottom = std::min(height, top + kBandHeight);
        for (std::int32_t begin = 0; begin < width; begin += kStripWidth) {
            const std::int32_t end = std::min(width, begin + kStripWidth);
            for (std::int32_t y = top; y < bottom; ++y)
                visit(y, begin, end);
        }
    }
}

// The stretch's pieces: eight blocks, half a megabyte of floats read and an
// eighth of it written, long enough for the prefetchers, and a 4096 x 4096
// plane still gives 128 of them, so a thread the system keeps waiting holds
// up one small piece while the others take the rest.
constexpr std::int64_t kStretchPiece = 8 * kPlaneBlock;

inline std::int64_t stretch_pieces(std::int64_t n)
{
    return (n + kStretchPiece - 1) / kStretchPiece;
}

// Piece `piece` of the stretch of n values onto bytes. A range at or below
// kFlatRange gives 0.
inline void stretch_piece_to_bytes(const float* values, std::int64_t n, const ValueRange& all, std::uint8_t* bytes,
                                   std::int64_t piece)
{
    const FilterKernels& kernels = filter_kernels();
    const float range = all.hi - all.lo;
    const std::int64_t end = std::min(n, (piece + 1) * kStretchPiece);
    for (std::int64_t first = piece * kStretchPiece; first < end; first += kPlaneBlock) {
        const auto size = static_cast<std::int32_t>(std::min<std::int64_t>(kPlaneBlock, end - first));
        if (range > kFlatRange)
            kernels.stretch_row(values + first, size, all.lo, range, bytes + first);
        else
            std::fill(bytes + first, bytes + first + size, std::uint8_t{0});
    }
}

// The stretch of n values onto bytes, its pieces handed out to the threads
// of the enclosing parallel region. A work-sharing loop.
inline void share_stretch_to_bytes(const float* values, std::int64_t n, const ValueRange& all, std::uint8_t* bytes)
{
    const std::int64_t pieces = stretch_pieces(n);
#pragma omp for schedule(dynamic)
    for (std::int64_t piece = 0; piece < pieces; ++piece) {
        piece_taken();
        stretch_piece_to_bytes(values, n, all, bytes, piece);
    }
}

// The stretch of n values onto bytes, in index order.
inline BytePlane stretch_to_bytes(const float* values, std::int64_t n, const ValueRange& all)
{
    if (!(all.hi - all.lo > kFlatRange))
        return BytePlane(static_cast<std::size_t>(n), 0);
    BytePlane bytes(static_cast<std::size_t>(n)); // every byte is written below
#pragma omp parallel
    share_stretch_to_bytes(values, n, all, bytes.data());
    return bytes;
}

// The same stretch onto 0..65535, for 16-bit results: the byte stretch's
// steps with 65535 in place of 255. Scalar: 16-bit output is opt-in and its
// stretch a small part of the run.
inline WordPlane stretch_to_words(const float* values, std::int64_t n, const ValueRange& all)
{
    const float range = all.hi - all.lo;
    if (!(range > kFlatRange))
        return WordPlane(static_cast<std::size_t>(n), 0);
    WordPlane words(static_cast<std::size_t>(n)); // every word is written below
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const float t = ((values[i] - all.lo) / range) * 65535.0f;
        words[static_cast<std::size_t>(i)] =
            t >= 0.0f && t <= 65535.0f ? static_cast<std::uint16_t>(__builtin_lroundf(t)) : 0;
    }
    return words;
}

// The stretch onto the values of Result: BytePlane or WordPlane.
template <class Result>
Result stretch_to(const float* values, std::int64_t n, const ValueRange& all)
{
    if constexpr (std::is_same_v<Result, WordPlane>)
        return stretch_to_words(values, n, all);
    else
        return stretch_to_bytes(values, n, all);
}

// Enhancement from a magnitude function: magnitudes(rows, y, begin, end,
// out) writes the magnitudes of columns [begin, end) of row y of src to
// out[x], reading the source through rows. The smallest and largest finite
// magnitude are found on the way, then the magnitude plane is stretched to
// bytes (words when Result is a WordPlane) in index order. The magnitude plane is the only full-size
// temporary: no direction plane exists. It takes over storage when that is
// given: a plane the caller is done with is already paged in, where fresh
// memory would be zeroed by the system page by page.
template <class Result = BytePlane, class Magnitudes>
Result stretch_magnitudes(const float* src, std::int32_t width, std::int32_t height, const Magnitudes& magnitudes,
                          Plane storage)
{
    const FilterKernels& kernels = filter_kernels();
    const std::size_t n = plane_size(width, height);
    Plane magnitude = std::move(storage);
    magnitude.resize(n);
    const std::int32_t threads = omp_get_max_threads();
    const bool ring = rows_alias(width);
    const std::int32_t strip_width = std::min(width, kStripWidth);
    Plane ring_storage = ring ? row_ring_storage(threads, strip_width) : Plane();
    std::vector<ValueRange> parts(static_cast<std::size_t>(threads));
    // Bytes are stretched in the same parallel region, after its threads
    // have merged the ranges: every region costs a wake-up and a join, dear
    // on a loaded machine.
    constexpr bool to_bytes = std::is_same_v<Result, BytePlane>;
    BytePlane bytes(to_bytes ? n : 0); // every byte is written below
#pragma omp parallel
    {
        ValueRange part;
        RowRing copies = ring ? row_ring(ring_storage, omp_get_thread_num(), strip_width) : RowRing();
        for_each_strip(width, height, [&](std::int32_t y, std::int32_t begin, std::int32_t end) {
            const TapRows rows = ring ? ring_rows(copies, src, width, height, y, begin, end)
                                      : tap_rows(src, width, height, y);
            float* row = magnitude.data() + static_cast<std::ptrdiff_t>(y) * width;
            magnitudes(rows, y, begin, end, row);
            kernels.finite_min_max(row + begin, end - begin, part.lo, part.hi);
        });
        parts[static_cast<std::size_t>(omp_get_thread_num())] = part;
        if constexpr (to_bytes) {
#pragma omp barrier
            share_stretch_to_bytes(magnitude.data(), static_cast<std::int64_t>(n), merge_ranges(parts),
                                   bytes.data());
        }
    }
    if constexpr (to_bytes)
        return bytes;
    else
        return stretch_to<Result>(magnitude.data(), static_cast<std::int64_t>(n), merge_ranges(parts));
}

// The tallest band of the schedule over the source: each band reloads the
// eight rows above it, so taller bands read less twice.
constexpr std::int32_t kTallestBand = 128;
// Rows in a chunk at the least: the first chunk then holds the rows that
// its top rows' mirrored taps read.
constexpr std::int32_t kFewestChunkRows = 16;

// The same enhancement written over its source: plane holds the source and
// ends up holding the magnitudes, so no fresh plane is paged in. Output
// row y reads source rows y - 8 .. y alone (mirrored at the top), so:
// - chunks of rows go to the threads, and each chunk runs its bands
//   bottom-up: a band overwrites its rows once the band below has read them;
// - the 8 rows above each chunk, which the chunk above may overwrite at any
//   time, are saved before any chunk starts;
// - within a band, strips run left to right, and a strip holds back its
//   last kRingMargin columns of each row until the next strip has copied
//   that row into its ring.
// Every read goes through the ring, whatever the width. The stretch to
// bytes follows in the same parallel region, its pieces handed out as in
// stretch_to_bytes: every region costs a wake-up and a join, dear on a
// loaded machine.
template <class Magnitudes>
BytePlane stretch_magnitudes_over(Plane plane, std::int32_t width, std::int32_t height, const Magnitudes& magnitudes)
{
    const FilterKernels& kernels = filter_kernels();
    const std::int32_t threads = omp_get_max_threads();
    // One chunk for one thread; else three per thread, which balances the
    // load while the saved rows stay a few percent of the plane.
    const std::int32_t wanted = threads == 1 ? 1 : 3 * threads;
    const std::int32_t chunk_rows = std::max(kFewestChunkRows, (height + wanted - 1) / wanted);
    const std::int32_t chunks = (height + chunk_rows - 1) / chunk_rows;
    const std::int32_t strip_width = std::min(width, kStripWidth);
    const std::ptrdiff_t halo_size = std::ptrdiff_t{kRowsAbove} * width;
    Plane saved(static_cast<std::size_t>(chunks - 1) * static_cast<std::size_t>(halo_size));
    Plane ring_storage = row_ring_storage(threads, strip_width);
    const std::ptrdiff_t held_size = kTallestBand * kRingMargin;
    Plane held_storage(static_cast<std::size_t>(threads) * static_cast<std::size_t>(held_size));
    std::vector<ValueRange> parts(static_cast<std::size_t>(threads));
    float* const data = plane.data();
    const auto row_of = [&](std::int32_t y) { return data + static_cast<std::ptrdiff_t>(y) * width; };
    const auto n = static_cast<std::int64_t>(plane_size(width, height));
    BytePlane bytes(static_cast<std::size_t>(n)); // every byte is written below
#pragma omp parallel
    {
        const std::int32_t thread = omp_get_thread_num();
        // Each thread saves every threads-th chunk's rows, by hand: one
        // work-sharing loop per region, as everywhere else, so the runtime
        // never allocates inside a region.
        for (std::int32_t c = 1 + thread; c < chunks; c += omp_get_num_threads())
            std::copy(row_of(c * chunk_rows - kRowsAbove), row_of(c * chunk_rows), saved.data() + (c - 1) * halo_size);
#pragma omp barrier
        ValueRange part;
        RowRing copies = row_ring(ring_storage, thread, strip_width);
        float* const held = held_storage.data() + thread * held_size;
#pragma omp for schedule(dynamic)
        for (std::int32_t c = 0; c < chunks; ++c) {
            piece_taken();
            const std::int32_t top = c * chunk_rows, rows_in_chunk = std::min(height - top, chunk_rows);
            const float* const above = c > 0 ? saved.data() + (c - 1) * halo_size : nullptr;
            const auto row_at = [&](std::int32_t y) -> const float* {
                return y < top ? above + static_cast<std::ptrdiff_t>(y - (top - kRowsAbove)) * width : row_of(y);
            };
            // Bands of equal height, at most kTallestBand rows, bottom first.
            const std::int32_t bands = (rows_in_chunk + kTallestBand - 1) / kTallestBand;
            for (std::int32_t band = bands - 1; band >= 0; --band) {
                const std::int32_t t = top + band * rows_in_chunk / bands;
                const std::int32_t b = top + (band + 1) * rows_in_chunk / bands;
                for (std::int32_t begin = 0; begin < width; begin += kStripWidth) {
                    const std::int32_t end = std::min(width, begin + kStripWidth);
                    const std::int32_t keep = end < width ? end - kRingMargin : end;
                    for (std::int32_t y = t; y < b; ++y) {
                        const TapRows rows = ring_rows_of(copies, row_at, width, height, y, begin, end);
                        float* const row = row_of(y);
                        float* const held_row = held + (y - t) * kRingMargin;
                        if (begin > 0)
                            std::copy(held_row, held_row + kRingMargin, row + begin - kRingMargin);
                        magnitudes(rows, y, begin, keep, row);
                        kernels.finite_min_max(row + begin, keep - begin, part.lo, part.hi);
                        if (keep < end) {
                            magnitudes(rows, y, keep, end, held_row - keep);
                            kernels.finite_min_max(held_row, end - keep, part.lo, part.hi);
                        }
                    }
                }
            }
        }
        parts[static_cast<std::size_t>(thread)] = part;
#pragma omp barrier
        share_stretch_to_bytes(data, n, merge_ranges(parts), bytes.data());
    }
    return bytes;
}

} // namespace fracenhance::kernels
