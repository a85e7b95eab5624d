// Measures of an enhanced image, in double precision.
// Public: installed as <fracenhance/quality_measures.hpp>. Inputs are only
// read; serial and free of global state.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>

namespace fracenhance {

// Peak signal-to-noise ratio of test against reference in dB for a peak of
// 255, or exactly 100.0 when the two agree. Compares the elements both
// hold (normally two planes of one size); NaN when there are none.
double psnr(const BytePlane& reference, const BytePlane& test);
// The same for 16-bit planes, for a peak of 65535.
double psnr(const WordPlane& reference, const WordPlane& test);

// Coefficient of variation: population standard deviation over the mean,
// or 0.0 when the mean is below 1e-8. NaN for an empty sequence. The bytes
// and words forms give exactly the value of their conversion to floats.
double contrast(const Plane& values);
double contrast(const BytePlane& values);
double contrast(const WordPlane& values);

} // namespace fracenhance
