/*
 * Computes PSNR and the coefficient of variation from running sums. Whole planes and pieces both
 * pass through add_samples and add_values, and the MeasureSums overloads turn the sums into
 * figures. The sums are added to and not reset, so each image needs a fresh MeasureSums.
 */
#include <fracenhance/quality_measures.hpp>

#include <algorithm>
#include <cmath>

namespace fracenhance {

namespace {

// Both sums in element order, the one order every form of the measures
// adds in, so the measures of a plane taken in pieces are its own.
template <class T>
void add_samples(MeasureSums& sums, const T* reference, const T* test, std::size_t n)
{
    // Continues from the stored sum: adding a separate subtotal per piece could round differently
    // from one pass over the plane.
    double squared_error = sums.squared_error;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(reference[i]) - static_cast<double>(test[i]);
        squared_error += d * d;
    }
    sums.squared_error = squared_error;
    sums.compared += n;
}

template <class T>
void add_values(MeasureSums& sums, const T* values, std::size_t n)
{
    double sum = sums.sum;
    double sum_of_squares = sums.sum_of_squares;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(values[i]);
        sum += x;
        sum_of_squares += x * x;
    }
    sums.sum = sum;
    sums.sum_of_squares = sum_of_squares;
    sums.values += n;
}

template <class Samples>
double psnr_of(const Samples& reference, const Samples& test, double peak)
{
    MeasureSums sums;
    // The smaller size keeps the loop inside both planes.
    add_samples(sums, reference.data(), test.data(), std::min(reference.size(), test.size()));
    return psnr(sums, peak);
}

template <class Values>
double contrast_of(const Values& values)
{
    MeasureSums sums;
    add_values(sums, values.data(), values.size());
    return contrast(sums);
}

} // namespace

void add_to_measures(MeasureSums& sums, const std::uint8_t* reference, const std::uint8_t* result, std::size_t n)
{
    add_samples(sums, reference, result, n);
    // Contrast describes the result alone, so the reference enters only the squared error.
    add_values(sums, result, n);
}

void add_to_measures(MeasureSums& sums, const std::uint16_t* reference, const std::uint16_t* result,
                     std::size_t n)
{
    add_samples(sums, reference, result, n);
    add_values(sums, result, n);
}

double psnr(const MeasureSums& sums, double peak)
{
    // With nothing compared this is 0 / 0; the NaN fails the test below and reaches the caller.
    const double mse = sums.squared_error / static_cast<double>(sums.compared);
    // The squared differences are whole numbers, so the sum is at least 1
    // unless the planes agree everywhere: only then is it below the threshold.
    if (mse < 1e-10)
        return 100.0;
    // An error of 1 in every byte sample gives an mse of 1 and about 48.13 dB for a peak of 255.
    return 20.0 * std::log10(peak / std::sqrt(mse));
}

double contrast(const MeasureSums& sums)
{
    const double n = static_cast<double>(sums.values);
    const double mean = sums.sum / n;
    // A negative mean also returns 0.0, while the NaN of an empty sequence passes on.
    if (mean < 1e-8)
        return 0.0;
    // Rounding can take the difference just below 0 for nearly equal values, and its square root
    // would be NaN. Values 1 and 3 give 10 / 2 - 2 * 2 = 1, so the contrast is 0.5.
    const double variance = std::max(sums.sum_of_squares / n - mean * mean, 0.0);
    return std::sqrt(variance) / mean;
}

double psnr(const BytePlane& reference, const BytePlane& test)
{
    return psnr_of(reference, test, 255.0);
}

double psnr(const WordPlane& reference, const WordPlane& test)
{
    return psnr_of(reference, test, 65535.0);
}

double contrast(const Plane& values)
{
    return contrast_of(values);
}

double contrast(const BytePlane& values)
{
    return contrast_of(values);
}

double contrast(const WordPlane& values)
{
    return contrast_of(values);
}

} // namespace fracenhance
