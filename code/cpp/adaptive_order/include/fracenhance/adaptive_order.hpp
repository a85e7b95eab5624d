// Adaptive fractional order: a per-pixel order from the local variance, and
// the enhancement that filters each pixel with its own order level.
// Public: installed as <fracenhance/adaptive_order.hpp>. Sizes, ownership,
// threads and bit-exactness as stated in fractional_filter.hpp.
#pragma once

#include <fracenhance/fractional_filter.hpp>

#include <cstdint>
#include <vector>

namespace fracenhance {

// Population variance of the (2r+1) x (2r+1) neighbourhood of every pixel,
// r = window / 2, samples outside the plane mirrored with reflect_index.
// Single-precision sums in window order; never negative. src holds width x
// height values; returns a new plane of width x height variances. Rows run
// in parallel; the bits do not depend on the thread count.
Plane local_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window);

// The upper median of the positive variances (for an even count the upper
// of the two middle values), or 1.0 when no variance is positive.
float positive_median(const Plane& variance);

// Per-pixel order alpha_max - (d * v) / (median + v), d = alpha_max -
// alpha_min, v the local variance and median the upper median of the
// positive variances (1.0 when there are none): alpha_max where the image is
// flat, towards alpha_min where it is busy. src holds width x height values;
// returns a new plane of width x height orders, not yet quantised.
Plane order_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                float alpha_min, float alpha_max);

// An order quantised to hundredths: order * 100 in single precision,
// rounded half away from zero.
std::int32_t order_level(float order);

// The filter order of a level: level / 100 in single precision.
float level_order(std::int32_t level);

// The distinct levels of a plane of quantised orders, ascending.
std::vector<std::int32_t> order_levels(const std::vector<std::int32_t>& quantised);

// Enhancement with a per-pixel order: the order map, each order quantised
// to its level, each pixel taking the four directional differences at its
// own level's order, then one magnitude and one stretch over the whole
// image. Wherever all pixels share one level the bytes equal enhance_fixed
// at that level's order. src holds width x height grey values and is not
// changed; returns width x height bytes, the same bits for any thread count.
// The tool calls it with window 7, orders 0.3 to 0.9 and count 9.
BytePlane enhance_adaptive(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count);

// The same enhancement stretched onto 0..65535 (normalize_to_words), for
// inputs of up to 16 bits. The order map follows the value range: the
// variances scale with the square of the grey values and the median with
// them, so the orders of a picture at 16 bits are those of the same picture
// at 8 bits up to rounding. Variances of values beyond whole numbers up to
// 255 are summed window by window in the literal order.
WordPlane enhance_adaptive_words(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                                 float alpha_min, float alpha_max, std::int32_t count);

} // namespace fracenhance
