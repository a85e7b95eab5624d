// The plain path: one pixel at a time, every tap through reflect_index.
#include "kernels/pixel.hpp"

namespace fracenhance::kernels {
namespace {

// Results land at out[x], counted from the row's column 0 and not from begin, so strips of one row
// can share an output row.
void scalar_difference_row(const TapRows& rows, const float* weights, Direction direction, std::int32_t begin,
                           std::int32_t end, float* out)
{
    for (std::int32_t x = begin; x < end; ++x)
        out[x] = difference_at(rows, weights, direction, x);
}

// Tap 0's weight is passed apart from the rest because the level tables leave it out as a fixed 1;
// weights + 1 makes rest[k - 1] equal weights[k].
void scalar_magnitude_row(const TapRows& rows, const float* weights, std::int32_t begin, std::int32_t end,
                          float* out)
{
    for (std::int32_t x = begin; x < end; ++x)
        out[x] = magnitude_at(rows, weights[0], weights + 1, x);
}

void scalar_magnitude_row_levels(const TapRows& rows, const LevelTable& table, const std::uint8_t* level,
                                 std::int32_t begin, std::int32_t end, float* out)
{
    for (std::int32_t x = begin; x < end; ++x)
        out[x] = level_magnitude_at(rows, table, level, x);
}

// lo and hi carry over between calls, so a plane can be folded row by row; with no finite value
// they stay as they came in.
void scalar_finite_min_max(const float* v, std::int32_t n, float& lo, float& hi)
{
    for (std::int32_t i = 0; i < n; ++i) {
        if (is_finite(v[i])) {
            lo = v[i] < lo ? v[i] : lo;
            hi = v[i] > hi ? v[i] : hi;
        }
    }
}

// With lo = 10 and range = 20, the value 15 gives 0.25 * 255 = 63.75, stored as 64. A zero range
// gives 0 for every value.
void scalar_stretch_row(const float* v, std::int32_t n, float lo, float range, std::uint8_t* out)
{
    for (std::int32_t i = 0; i < n; ++i)
        out[i] = stretch_value(v[i], lo, range);
}

// NaN fails the range comparisons, and an empty row counts as whole.
bool scalar_whole_grey(const float* v, std::int32_t n)
{
    for (std::int32_t i = 0; i < n; ++i)
        if (!is_whole_grey(v[i]))
            return false;
    return true;
}

void scalar_accumulate_columns(const float* row, std::int32_t width, float sign, float* sum, float* squares)
{
    for (std::int32_t x = 0; x < width; ++x) {
        // The sign is applied after squaring, so -1 takes out exactly what +1 put into both sums
        // when the values are whole greys.
        sum[x] = sum[x] + sign * row[x];
        squares[x] = squares[x] + sign * (row[x] * row[x]);
    }
}

bool scalar_slide_columns(const float* add, const float* drop, std::int32_t width, float* sum, float* squares)
{
    bool whole = true;
    for (std::int32_t x = 0; x < width; ++x) {
        // Only the entering row is tested. A failed test skips later tests, but the sums still
        // slide in every column.
        whole = whole && is_whole_grey(add[x]);
        slide_column_at(add[x], drop[x], sum[x], squares[x]);
    }
    return whole;
}

// out[x] covers sums x to x + 2r, so both arrays must hold width + 2r entries.
void scalar_window_variance(const float* sum, const float* squares, std::int32_t width, std::int32_t r, float* out)
{
    for (std::int32_t x = 0; x < width; ++x)
        out[x] = window_variance_at(sum, squares, x, r);
}

void scalar_level_bytes(const float* orders, std::int32_t n, std::uint8_t* out, LevelRange& range)
{
    for (std::int32_t i = 0; i < n; ++i) {
        // Order -0.5 gives level -50 and byte 206. A wild order folds level 0 into the range.
        const float level = level_of(orders[i], range.wild);
        fold_level(level, range);
        out[i] = low_byte(level);
    }
}

void scalar_variance_levels(const float* variance, std::int32_t n, const VarianceLevels& levels, std::uint8_t* out,
                            bool& outside)
{
    for (std::int32_t i = 0; i < n; ++i)
        out[i] = variance_level_at(variance[i], levels, outside);
}

// Counts add to what the caller passes in. When lo equals hi, a match counts only as at_lo.
void scalar_count_bracket(const float* v, std::int32_t n, float lo, float hi, BracketCounts& counts)
{
    for (std::int32_t i = 0; i < n; ++i)
        count_in_bracket(v[i], lo, hi, counts);
}

// Keeps the source order; out needs room for n values if all may match.
std::int32_t scalar_copy_between(const float* v, std::int32_t n, float lo, float hi, float* out)
{
    std::int32_t m = 0;
    for (std::int32_t i = 0; i < n; ++i)
        if (v[i] > lo && v[i] < hi)
            out[m++] = v[i];
    return m;
}

std::int32_t scalar_tally_bracket(const float* v, std::int32_t n, float lo, float hi, BracketCounts& counts,
                                  float* out)
{
    scalar_count_bracket(v, n, lo, hi, counts);
    return scalar_copy_between(v, n, lo, hi, out);
}

// Entries are matched by position, so their order must follow KernelPath's members, as in
// simd_path.
const KernelPath kScalarPath = {"scalar",
                                {scalar_difference_row, scalar_magnitude_row, scalar_finite_min_max,
                                 scalar_stretch_row},
                                {scalar_magnitude_row_levels, scalar_whole_grey, scalar_accumulate_columns,
                                 scalar_slide_columns, scalar_window_variance, scalar_level_bytes,
                                 scalar_variance_levels, scalar_count_bracket, scalar_tally_bracket,
                                 scalar_copy_between}};

} // namespace

const KernelPath& scalar_path()
{
    return kScalarPath;
}

} // namespace fracenhance::kernels
