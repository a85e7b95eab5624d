// Measures of an enhanced image, in double precision.
// Public: installed as <fracenhance/quality_measures.hpp>. Inputs are only
// read; serial and free of global state.
#pragma once

#include <fracenhance/image.hpp>

#include <cstddef>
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

// The sums behind both measures, for a result that is made and handed on
// in pieces: add_to_measures takes the next n samples of the reference and
// of the result, in order. psnr (for a peak of 255 or 65535) and contrast
// of the sums over all pieces are exactly those of the whole planes.
struct MeasureSums {
    double squared_error = 0.0;
    double sum = 0.0, sum_of_squares = 0.0;
    std::size_t compared = 0, values = 0;
};
void add_to_measures(MeasureSums& sums, const std::uint8_t* reference, const std::uint8_t* result, std::size_t n);
void add_to_measures(MeasureSums& sums, const std::uint16_t* reference, const std::uint16_t* result,
                     std::size_t n);
double psnr(const MeasureSums& sums, double peak);
double contrast(const MeasureSums& sums);

} // namespace fracenhance
