// Grünwald–Letnikov fractional differential filter.
// Public: installed as <fracenhance/fractional_filter.hpp>.
//
// Contract of every operation of this library (this header,
// adaptive_order.hpp, quality_measures.hpp), all in namespace fracenhance:
// - Sizes: a plane of width x height holds exactly width * height elements
//   (plane_size); the caller passes matching sizes, which are not checked.
// - Ownership: inputs are taken by const reference, only read, and not kept
//   after the call; results are new containers that the caller owns.
// - Threads: the heavy loops run on OpenMP's default team inside the call
//   and join before it returns. There is no global state, so independent
//   calls may run at the same time on threads of the caller.
// - Bit-exactness: all image arithmetic is IEEE single precision, every
//   operation rounded on its own in the order written here (no fused
//   multiply-add, no reordered sums), so the results are the same bits for
//   any thread count, any kernel path (scalar, SSE2, AVX2) and any machine.
// - Failures: nothing is reported; an exhausted heap throws std::bad_alloc,
//   and a width x height beyond a signed 32-bit count std::length_error.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>

namespace fracenhance {

// The count Grünwald–Letnikov weights of order alpha: w[0] = 1,
// w[i] = (((alpha - i) + 1) * -w[i-1]) / i. count >= 1 (the tool uses 9).
// Serial.
Weights gl_weights(float alpha, std::int32_t count);

// Whether a fixed-order enhancement with these weights stays finite for
// samples of magnitude at most largest_sample: every partial sum of a
// difference lies within sum |w| * largest_sample, and the magnitude's sum
// of four squares within four times its square, both with room for the
// rounding of each step. Orders that fail it overflow single precision,
// so their magnitudes hold no picture. A sufficient bound: the samples of
// a real image, which never all reach the largest value at once in the
// signs of the weights, stay further inside it.
bool magnitudes_stay_finite(const Weights& weights, double largest_sample);

// The fractional difference along one direction: out[y*width+x] = sum over
// taps k of src[tap k position] * w[k], taps in increasing order, tap k
// lying k steps against the direction, mirrored at the edges with
// reflect_index. src holds width x height values; out is the caller's and is
// resized to width x height (it must not be src). Rows run in parallel; the
// bits do not depend on the thread count.
void directional_difference(const Plane& src, Plane& out, std::int32_t width, std::int32_t height,
                            const Weights& weights, Direction direction);

// Per element sqrt(((d0^2 + d1^2) + d2^2) + d3^2), the four differences in
// the order Left, Up, UpLeft, UpRight. All four of one length; returns a
// new plane of that length. Parallel over elements.
Plane directional_magnitude(const Plane& d0, const Plane& d1, const Plane& d2, const Plane& d3);

// Linear stretch of the values onto 0..255, halves rounded away from zero;
// all zeros when the range is not above 1e-8. Values that are not finite
// take no part in the range and give 0. Returns one byte per value; values
// must not be empty. Parallel over blocks; bits independent of threads.
BytePlane normalize_to_bytes(const Plane& values);

// The same stretch onto 0..65535, for 16-bit results: the same steps with
// 65535 in place of 255.
WordPlane normalize_to_words(const Plane& values);

// The whole fixed-order enhancement: gl_weights(alpha, count), the four
// directional differences, their magnitude, normalize_to_bytes. src holds
// width x height grey values and is not changed; returns width x height
// bytes, the same bits as those steps done one by one, for any thread count.
// The tool calls it with count 9 and any alpha above 0.
BytePlane enhance_fixed(const Plane& src, std::int32_t width, std::int32_t height, float alpha,
                        std::int32_t count);

// The same enhancement of a source the caller is done with: with 9 taps,
// src's storage is taken over for the magnitudes, which spares the system
// paging in a fresh plane. src is left empty; the bytes are those of the
// overload above.
BytePlane enhance_fixed(Plane&& src, std::int32_t width, std::int32_t height, float alpha, std::int32_t count);

// The same enhancement stretched onto 0..65535 (normalize_to_words), for
// inputs of up to 16 bits (grey values 0..65535).
WordPlane enhance_fixed_words(const Plane& src, std::int32_t width, std::int32_t height, float alpha,
                              std::int32_t count);

} // namespace fracenhance
