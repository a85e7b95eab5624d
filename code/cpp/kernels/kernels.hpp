// Row kernels of the fixed filter, the stretch and the adaptive order, with
// the instruction set chosen once at run time (dispatch.cpp). Internal to the
// library; builds on the image types alone.
//
// Every path gives the same bits: the vector paths do, lane by lane, the
// scalar path's operations in the scalar path's order. FRACENHANCE_KERNELS
// = scalar | sse2 | avx2 in the environment forces a path (read once; a path
// the CPU lacks falls back to the best it has), so one test list runs on
// every path.
#pragma once

#include <fracenhance/image.hpp>

#include <cstddef>
#include <cstdint>

namespace fracenhance::kernels {

// The tap count the vector kernels are unrolled for; other counts take the
// scalar path.
constexpr std::int32_t kKernelTaps = 9;

// Rows of one output row y: rows[k] is the source row reflect_index(y - k,
// height), k = 0 .. kKernelTaps - 1. Row 0 is row y itself. With mirrored
// margins, rows[k][x] also holds the sample at reflect_index(x, width) for
// x within kKernelTaps - 1 of the columns asked for, beyond the image's
// edges too: the vector kernels then need no border columns.
struct TapRows {
    const float* rows[kKernelTaps];
    std::int32_t width;
    bool mirrored_margins = false;
};

// Per-pixel weights of the adaptive mode, level-major: the weights w[1] ..
// w[8] of level index i are weights[i * kLevelRow + k - 1] (w[0] is 1 for
// every order). One 32-byte row per level: eight pixels' rows transpose into
// the eight taps' vectors. A pixel's index is its byte.
constexpr std::int32_t kLevelRow = kKernelTaps - 1;
constexpr std::int32_t kLevelTableSize = 256 * kLevelRow;
struct LevelTable {
    alignas(64) float weights[kLevelTableSize];
};

// The range of order levels met so far, as whole numbers in floats; wild
// once an order was not a finite number below 1e7 in magnitude.
struct LevelRange {
    float lowest = __builtin_inff();
    float highest = -__builtin_inff();
    bool wild = false;
};

// The order of a variance v: alpha_max - (spread * v) / (median + v); its
// level is expected to lie in lowest .. highest, fewer than 256 apart.
struct VarianceLevels {
    float median, alpha_max, spread;
    std::int32_t lowest, highest;
};

// How many values fall below lo (and above 0), on lo, strictly between lo
// and hi, on hi (when hi > lo) and above hi.
struct BracketCounts {
    std::uint64_t below = 0, at_lo = 0, between = 0, at_hi = 0, above = 0;
};

// The kernels of the fixed-order filter and of the stretch to bytes.
struct FilterKernels {
    // The row kernels compute the columns x of [begin, end) of output row y
    // and write them to out[x].
    // The directional difference at (x, y).
    void (*difference_row)(const TapRows& rows, const float* weights, Direction direction, std::int32_t begin,
                           std::int32_t end, float* out);
    // The magnitude of the four differences at (x, y), one weight set.
    void (*magnitude_row)(const TapRows& rows, const float* weights, std::int32_t begin, std::int32_t end,
                          float* out);
    // Smallest and largest finite value of v[0 .. n - 1], folded into lo, hi.
    void (*finite_min_max)(const float* v, std::int32_t n, float& lo, float& hi);
    // out[i] = byte of v[i] stretched from lo .. lo + range onto 0 .. 255.
    void (*stretch_row)(const float* v, std::int32_t n, float lo, float range, std::uint8_t* out);
};

// The kernels of the adaptive order: the variance sums, the order levels,
// the median's counts and the filter with per-pixel weights.
struct AdaptiveKernels {
    // The magnitude of the four differences at (x, y) with the weights of
    // each pixel's level index level[x] (see LevelTable).
    void (*magnitude_row_levels)(const TapRows& rows, const LevelTable& table, const std::uint8_t* level,
                                 std::int32_t begin, std::int32_t end, float* out);
    // True when every v[0 .. n - 1] is a whole number from -255 to 255.
    bool (*whole_grey)(const float* v, std::int32_t n);
    // sum[x] += sign * row[x] and squares[x] += sign * row[x]^2, x < width.
    void (*accumulate_columns)(const float* row, std::int32_t width, float sign, float* sum, float* squares);
    // The window's next row: sum[x] += add[x] - drop[x] and squares[x] +=
    // add[x]^2 - drop[x]^2, x < width; exact, so equal to accumulating add
    // and then drop, when all are whole grey values. Returns whether every
    // add[x] is one.
    bool (*slide_columns)(const float* add, const float* drop, std::int32_t width, float* sum, float* squares);
    // out[x] = variance of the 2r+1 column sums from index x on (sum and
    // squares hold the mirrored column sums of a row, r on each side).
    void (*window_variance)(const float* sum, const float* squares, std::int32_t width, std::int32_t r,
                            float* out);
    // out[i] = the order level of orders[i] modulo 256; folds the levels
    // into range.
    void (*level_bytes)(const float* orders, std::int32_t n, std::uint8_t* out, LevelRange& range);
    // The same from variances: out[i] = the level of the order of
    // variance[i] modulo 256. Sets outside when a level is not moderate or
    // not in lowest .. highest; the bytes are then meaningless.
    void (*variance_levels)(const float* variance, std::int32_t n, const VarianceLevels& levels, std::uint8_t* out,
                            bool& outside);
    // Adds the positive values of v[0 .. n - 1] to counts, lo <= hi.
    void (*count_bracket)(const float* v, std::int32_t n, float lo, float hi, BracketCounts& counts);
    // count_bracket, and the values strictly between lo and hi copied to out
    // in index order as copy_between does; returns how many.
    std::int32_t (*tally_bracket)(const float* v, std::int32_t n, float lo, float hi, BracketCounts& counts,
                                  float* out);
    // Copies the values of v[0 .. n - 1] strictly between lo and hi to out,
    // in index order, writing nothing else; returns how many.
    std::int32_t (*copy_between)(const float* v, std::int32_t n, float lo, float hi, float* out);
};

// Every kernel of one instruction set.
struct KernelPath {
    const char* name;
    FilterKernels filter;
    AdaptiveKernels adaptive;
};

// The path in use, chosen once: the best the CPU runs, unless
// FRACENHANCE_KERNELS names another.
const KernelPath& kernel_path();
inline const FilterKernels& filter_kernels() { return kernel_path().filter; }
inline const AdaptiveKernels& adaptive_kernels() { return kernel_path().adaptive; }

// Each path; null where the binary or the CPU lacks it.
const KernelPath& scalar_path();
const KernelPath* sse2_path();
const KernelPath* avx2_path();

// A hook that each thread calls as it takes a piece of the work shared out
// piece by piece; tests set one that holds a thread back, so that the others
// take its pieces. Null, and a single load, in every real run.
using PieceHook = void (*)();
void set_piece_hook(PieceHook hook);
PieceHook piece_hook();
inline void piece_taken()
{
    if (const PieceHook hook = piece_hook())
        hook();
}

// The rows of output row y of a width x height source.
inline TapRows tap_rows(const float* src, std::int32_t width, std::int32_t height, std::int32_t y)
{
    TapRows r{};
    r.width = width;
    for (std::int32_t k = 0; k < kKernelTaps; ++k)
        r.rows[k] = src + static_cast<std::ptrdiff_t>(reflect_index(y - k, height)) * width;
    return r;
}

} // namespace fracenhance::kernels
