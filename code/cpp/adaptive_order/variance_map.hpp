// The order map before its orders are taken: the local variances and the
// median of the positive ones, from which each order follows on its own.
// Internal to the library.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>

namespace fracenhance {

struct VarianceMap {
    Plane variance;
    float median = 1.0f;
};

// local_variance of src and positive_median of it.
VarianceMap variance_map(const Plane& src, std::int32_t width, std::int32_t height, std::int32_t window);

} // namespace fracenhance
