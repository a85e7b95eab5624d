// Adaptive fractional order: a per-pixel order from the local variance, and
// the enhancement that filters each pixel with its own order level.
#pragma once

#include "fractional_filter.hpp"

// Population variance of the (2r+1) x (2r+1) neighbourhood of every pixel,
// r = window / 2, samples outside the plane mirrored with reflect_index.
// Single-precision sums in window order; never negative. Rows run in
// parallel (static blocks); the bits do not depend on the thread count.
Plane local_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window);

// The upper median of the positive variances (for an even count the upper
// of the two middle values), or 1.0 when no variance is positive.
float positive_median(const Plane& variance);

// Per-pixel order alpha_max - (d * v) / (median + v), d = alpha_max -
// alpha_min, v the local variance and median the upper median of the
// positive variances (1.0 when there are none).
Plane order_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                float alpha_min, float alpha_max);

// An order quantised to hundredths: order * 100 in single precision,
// rounded half away from zero.
std::int32_t order_level(float order);

// The filter order of a level: level / 100 in single precision.
float level_order(std::int32_t level);

// The distinct levels of a plane of quantised orders, ascending.
std::vector<std::int32_t> order_levels(const std::vector<std::int32_t>& quantised);

// Enhancement with a per-pixel order: each pixel takes the four directional
// differences at its own order level, then one magnitude and one stretch
// over the whole image. Wherever all pixels share one level the bytes equal
// enhance_fixed at that level's order. Returns width x height bytes.
BytePlane enhance_adaptive(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count);
