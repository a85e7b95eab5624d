// The plain path: one pixel at a time, every tap through reflect_index.
#include "filter_pixel.hpp"

namespace {

void scalar_difference_row(const TapRows& rows, const float* weights, Direction direction, std::int32_t begin,
                           std::int32_t end, float* out)
{
    for (std::int32_t x = begin; x < end; ++x)
        out[x] = difference_at(rows, weights, direction, x);
}

void scalar_magnitude_row(const TapRows& rows, const float* weights, std::int32_t begin, std::int32_t end,
                          float* out)
{
    // Stride 1 because one packed weight set serves every pixel: tap k reads weights[k].
    for (std::int32_t x = begin; x < end; ++x)
        out[x] = magnitude_at(rows, weights, 1, x);
}

void scalar_magnitude_row_levels(const TapRows& rows, const float* table, const std::uint8_t* level,
                                 std::int32_t begin, std::int32_t end, float* out)
{
    // Offsetting the table by the pixel's level and stepping by kLevelStride picks that level's
    // weights: for level 10, tap 2 reads entry 2 * 256 + 10 = 522.
    for (std::int32_t x = begin; x < end; ++x)
        out[x] = magnitude_at(rows, table + level[x], kLevelStride, x);
}

void scalar_finite_min_max(const float* v, std::int32_t n, float& lo, float& hi)
{
    // lo and hi are only ever widened, so a caller can fold several pieces into one pair; with n =
    // 0 both stay as they came in.
    for (std::int32_t i = 0; i < n; ++i) {
        if (is_finite(v[i])) {
            lo = v[i] < lo ? v[i] : lo;
            hi = v[i] > hi ? v[i] : hi;
        }
    }
}

void scalar_stretch_row(const float* v, std::int32_t n, float lo, float range, std::uint8_t* out)
{
    for (std::int32_t i = 0; i < n; ++i)
        out[i] = stretch_value(v[i], lo, range);
}

// Positional initialisers: the order must follow the members of FilterKernels.
const FilterKernels kScalarKernels = {"scalar", scalar_difference_row, scalar_magnitude_row,
                                      scalar_magnitude_row_levels, scalar_finite_min_max, scalar_stretch_row};

} // namespace

const FilterKernels& scalar_kernels()
{
    return kScalarKernels;
}
