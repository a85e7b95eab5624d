#include <fracenhance/quality_measures.hpp>

#include <algorithm>
#include <cmath>

namespace fracenhance {

namespace {

template <class Samples>
double peak_signal_to_noise(const Samples& reference, const Samples& test, double peak)
{
    const std::size_t n = std::min(reference.size(), test.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(reference[i]) - static_cast<double>(test[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(n);
    // The squared differences are whole numbers, so the sum is at least 1
    // unless the planes agree everywhere: only then is it below the threshold.
    if (mse < 1e-10)
        return 100.0;
    return 20.0 * std::log10(peak / std::sqrt(mse));
}

template <class Values>
double coefficient_of_variation(const Values& values)
{
    double sum = 0.0;
    double sum_of_squares = 0.0;
    for (const auto v : values) {
        const double x = static_cast<double>(v);
        sum += x;
        sum_of_squares += x * x;
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    if (mean < 1e-8)
        return 0.0;
    const double variance = std::max(sum_of_squares / n - mean * mean, 0.0);
    return std::sqrt(variance) / mean;
}

} // namespace

double psnr(const BytePlane& reference, const BytePlane& test)
{
    return peak_signal_to_noise(reference, test, 255.0);
}

double psnr(const WordPlane& reference, const WordPlane& test)
{
    return peak_signal_to_noise(reference, test, 65535.0);
}

double contrast(const Plane& values)
{
    return coefficient_of_variation(values);
}

double contrast(const BytePlane& values)
{
    return coefficient_of_variation(values);
}

double contrast(const WordPlane& values)
{
    return coefficient_of_variation(values);
}

} // namespace fracenhance
