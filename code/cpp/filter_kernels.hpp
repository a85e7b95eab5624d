// Row kernels of the filter and the stretch, with the instruction set chosen
// once at run time. Internal to the library.
//
// Every path gives the same bits: the vector paths do, lane by lane, the
// scalar path's operations in the scalar path's order. FRACENHANCE_KERNELS
// = scalar | sse2 | avx2 in the environment forces a path (read once; a path
// the CPU lacks falls back to the best it has), so one test list runs on
// every path.
#pragma once

#include "fractional_filter.hpp"

#include <cstdint>
#include <functional>

// The tap count the vector kernels are unrolled for; other counts take the
// scalar path.
constexpr std::int32_t kKernelTaps = 9;

// Rows of one output row y: rows[k] is the source row reflect_index(y - k,
// height), k = 0 .. kKernelTaps - 1. Row 0 is row y itself.
struct TapRows {
    const float* rows[kKernelTaps];
    std::int32_t width;
};

// Per-pixel weights of the adaptive mode: weights of level index i are
// table[k * kLevelStride + i] for tap k; a pixel's index is its byte. The
// table holds kLevelTableSize floats: the vector kernels read up to 16
// entries from any index on.
constexpr std::int32_t kLevelStride = 256;
constexpr std::int32_t kLevelTableSize = kKernelTaps * kLevelStride + 16;

struct FilterKernels {
    const char* name;
    // The row kernels compute the columns x of [begin, end) of output row y
    // and write them to out[x].
    // The directional difference at (x, y).
    void (*difference_row)(const TapRows& rows, const float* weights, Direction direction, std::int32_t begin,
                           std::int32_t end, float* out);
    // The magnitude of the four differences at (x, y), one weight set.
    void (*magnitude_row)(const TapRows& rows, const float* weights, std::int32_t begin, std::int32_t end,
                          float* out);
    // The same with the weights of each pixel's level index level[x].
    void (*magnitude_row_levels)(const TapRows& rows, const float* table, const std::uint8_t* level,
                                 std::int32_t begin, std::int32_t end, float* out);
    // Smallest and largest finite value of v[0 .. n - 1], folded into lo, hi.
    void (*finite_min_max)(const float* v, std::int32_t n, float& lo, float& hi);
    // out[i] = byte of v[i] stretched from lo .. lo + range onto 0 .. 255.
    void (*stretch_row)(const float* v, std::int32_t n, float lo, float range, std::uint8_t* out);
};

// The kernels of the path in use.
const FilterKernels& filter_kernels();

// Each path's kernels; null where the binary or the CPU lacks it.
const FilterKernels& scalar_kernels();
const FilterKernels* sse2_kernels();
const FilterKernels* avx2_kernels();

// The rows of output row y of a width x height source.
TapRows tap_rows(const float* src, std::int32_t width, std::int32_t height, std::int32_t y);

// Enhancement from a magnitude function: magnitudes(y, begin, end, out)
// writes the magnitudes of columns [begin, end) of row y to out[x]. It runs
// twice per pixel, once for the smallest and largest magnitude and once for
// the stretch, so no full-size magnitude plane exists. Bands of rows run in
// parallel, each in strips of columns narrow enough that the nine source
// rows of a strip stay in the L1 cache.
using MagnitudeStrip = std::function<void(std::int32_t y, std::int32_t begin, std::int32_t end, float* out)>;
BytePlane stretch_magnitudes(std::int32_t width, std::int32_t height, const MagnitudeStrip& magnitudes);
