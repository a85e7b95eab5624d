// The sample that brackets the median of the positive variances, which the
// variance pass can take on its way. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fracenhance {

// Values sampled to bracket the median.
constexpr std::int64_t kMedianSample = 1 << 15;

// Sample j of n values: positions scattered by a multiplicative hash, since
// a fixed stride would alias with periodic images and sample one phase of
// them.
inline std::size_t sample_position(std::int64_t j, std::size_t n)
{
    return static_cast<std::size_t>((static_cast<std::uint64_t>(j) * 0x9E3779B97F4A7C15ull >> 11) % n);
}

// The upper median of the positive values of v[0 .. n - 1], 1.0 when there
// are none, given sample[j] = v[sample_position(j, n)] for j <
// kMedianSample (n > 0).
float median_with_sample(const float* v, std::size_t n, std::vector<float> sample);

} // namespace fracenhance
