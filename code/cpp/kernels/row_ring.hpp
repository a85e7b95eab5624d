// A thread's copies of the nine source rows that a strip of output rows
// reads. Internal to the library.
//
// Rows of a 4096-wide plane lie 16 KiB apart, so the same column of the
// nine rows falls into the same L1 set and the rows evict each other; the
// copies lie a pitch apart that spreads them over all sets. Each copy also
// holds the mirrored columns beyond the image's edges, so the kernels read
// every tap of every column without a mirror test. The copies hold the
// source's values, so no result depends on whether they are used.
#pragma once

#include "kernels/kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fracenhance::kernels {

// Columns copied on each side of a strip: the reach of the taps, rounded up
// so that the strip's first column starts a cache line.
constexpr std::int32_t kRingMargin = 16;

// Whether rows of this width evict each other in L1: the nine rows of a
// strip (each 2 KiB and more) pile up on the same sets when the row stride
// is close to a multiple of 4 KiB, the span of the set index.
inline bool rows_alias(std::int32_t width)
{
    const std::int64_t offset = (std::int64_t{width} * 4) % 4096;
    const std::int64_t distance = std::min<std::int64_t>(offset, 4096 - offset);
    return distance < 512;
}

// Floats between two copies: room for the widest strip with its margins, at
// a stride of 33 cache lines modulo 4 KiB, which sends the nine copies to
// nine different sets.
inline std::int32_t ring_pitch(std::int32_t strip_width)
{
    std::int32_t pitch = (strip_width + 2 * kRingMargin + 15) / 16 * 16;
    while (pitch * 4 % 4096 != 33 * 64)
        pitch += 16;
    return pitch;
}

// One thread's ring: kKernelTaps copies, pitch floats apart.
struct RowRing {
    float* copies = nullptr;
    std::int32_t pitch = 0;
    // The strip and the output row the copies were last made for.
    std::int32_t begin = -1, y = -1;
};

// Memory for `rings` rings of strips up to strip_width columns, made before
// a parallel region: an allocation failure inside one would end the
// program instead of reaching the caller.
inline Plane row_ring_storage(std::int32_t rings, std::int32_t strip_width)
{
    // One line of slack to start the copies on a cache line.
    return Plane(static_cast<std::size_t>(rings) * kKernelTaps * static_cast<std::size_t>(ring_pitch(strip_width)) +
                 16);
}

// Ring number `index` in storage made by row_ring_storage.
inline RowRing row_ring(Plane& storage, std::int32_t index, std::int32_t strip_width)
{
    RowRing ring;
    ring.pitch = ring_pitch(strip_width);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(storage.data()) % 64;
    ring.copies = storage.data() + (misalignment ? (64 - misalignment) / sizeof(float) : 0) +
                  static_cast<std::ptrdiff_t>(index) * kKernelTaps * ring.pitch;
    return ring;
}

// copy[j] = row[reflect_index(first + j, width)], j < count.
inline void copy_mirrored(const float* row, std::int32_t width, std::int32_t first, std::int32_t count, float* copy)
{
    std::int32_t j = 0;
    for (; j < count && first + j < 0; ++j)
        copy[j] = row[reflect_index(first + j, width)];
    const std::int32_t inside_end = std::min(count, width - first);
    if (inside_end > j) {
        std::memcpy(copy + j, row + first + j, static_cast<std::size_t>(inside_end - j) * sizeof(float));
        j = inside_end;
    }
    for (; j < count; ++j)
        copy[j] = row[reflect_index(first + j, width)];
}

// Source rows this many rows below the one copied are prefetched: the
// strip's next rows then come from the cache while the kernel works, where
// each row's short run of lines would be too short for the hardware's
// stream prefetcher.
constexpr std::int32_t kPrefetchRows = 2;

// The rows of output row y for the columns [begin, end), from the ring;
// row_at(i) is source row i, 0 <= i < height. The copy of source row y - k
// (before mirroring) sits in slot (y - k) mod 9; the next row of the same
// strip copies one row, any other call all nine.
template <class RowAt>
TapRows ring_rows_of(RowRing& ring, const RowAt& row_at, std::int32_t width, std::int32_t height, std::int32_t y,
                     std::int32_t begin, std::int32_t end)
{
    const auto slot = [&](std::int32_t row) {
        const std::int32_t s = ((row % kKernelTaps) + kKernelTaps) % kKernelTaps;
        return ring.copies + static_cast<std::ptrdiff_t>(s) * ring.pitch;
    };
    const bool next_row = ring.begin == begin && ring.y == y - 1;
    const std::int32_t first = begin - kRingMargin, count = end - begin + 2 * kRingMargin;
    for (std::int32_t k = next_row ? 0 : kKernelTaps - 1; k >= 0; --k)
        copy_mirrored(row_at(reflect_index(y - k, height)), width, first, count, slot(y - k));
    ring.begin = begin;
    ring.y = y;
    if (y + kPrefetchRows < height) {
        const float* ahead = row_at(y + kPrefetchRows);
        const std::int32_t from = std::max(first, 0), to = std::min(first + count, width);
        for (std::int32_t j = from; j < to; j += 16)
            __builtin_prefetch(ahead + j);
        __builtin_prefetch(ahead + to - 1);
    }
    TapRows r{};
    r.width = width;
    r.mirrored_margins = true;
    for (std::int32_t k = 0; k < kKernelTaps; ++k)
        r.rows[k] = slot(y - k) + kRingMargin - begin;
    return r;
}

// The same for the rows of a width x height plane at src.
inline TapRows ring_rows(RowRing& ring, const float* src, std::int32_t width, std::int32_t height, std::int32_t y,
                         std::int32_t begin, std::int32_t end)
{
    return ring_rows_of(
        ring, [&](std::int32_t row) { return src + static_cast<std::ptrdiff_t>(row) * width; }, width, height, y,
        begin, end);
}

} // namespace fracenhance::kernels
