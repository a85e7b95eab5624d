// The definition of every result bit, transcribed as plainly as possible:
// a mirror test at every tap, four full direction planes, one filtering of
// the whole image per order level, direct window sums, a full sort for the
// median. The fast code in code/cpp is checked against it; it is not part of
// the tool. Its two row loops are parallel as in the straightforward design
// (the bits do not depend on it), so benchmarks compare like with like.
#pragma once

#include <fracenhance/fractional_filter.hpp>

#include <cstdint>
#include <vector>

namespace reference {

// The tool's containers, so results compare directly.
using Plane = fracenhance::Plane;
using BytePlane = fracenhance::BytePlane;
using WordPlane = fracenhance::WordPlane;

std::int32_t mirror(std::int32_t i, std::int32_t n);
std::vector<float> gl_weights(float alpha, std::int32_t count);
// direction: 0 Left, 1 Up, 2 UpLeft, 3 UpRight.
Plane directional_difference(const Plane& src, std::int32_t width, std::int32_t height,
                             const std::vector<float>& weights, int direction);
Plane directional_magnitude(const Plane& d0, const Plane& d1, const Plane& d2, const Plane& d3);
BytePlane normalize_to_bytes(const Plane& values);
WordPlane normalize_to_words(const Plane& values);
// The magnitude planes of the enhancements, before the stretch.
Plane fixed_magnitude(const Plane& src, std::int32_t width, std::int32_t height, float alpha, std::int32_t count);
BytePlane enhance_fixed(const Plane& src, std::int32_t width, std::int32_t height, float alpha, std::int32_t count);
Plane local_variance(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window);
Plane order_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window, float alpha_min,
                float alpha_max);
Plane adaptive_magnitude(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                         float alpha_min, float alpha_max, std::int32_t count);
BytePlane enhance_adaptive(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window,
                           float alpha_min, float alpha_max, std::int32_t count);

} // namespace reference
