// Small image makers shared by the unit tests.
#pragma once

#include <fracenhance/fractional_filter.hpp>

#include <omp.h>

#include <cstdint>
#include <random>

using fracenhance::Plane;

inline Plane random_grey_plane(std::int32_t width, std::int32_t height, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grey(0, 255);
    Plane plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (float& v : plane)
        v = static_cast<float>(grey(rng));
    return plane;
}

// Runs f with the given OpenMP thread count (0: the runtime's default) and
// restores the default afterwards.
template <class F>
auto with_threads(int threads, F f)
{
    const int default_threads = omp_get_max_threads();
    if (threads > 0)
        omp_set_num_threads(threads);
    auto result = f();
    omp_set_num_threads(default_threads);
    return result;
}
