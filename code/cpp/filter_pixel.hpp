// The filter at single pixels, in the plain order of operations: the scalar
// path, and the border columns and row tails of the vector paths. Internal
// linkage on purpose: each kernel file compiles its own copy for its own
// instruction set.
#pragma once

#include "filter_kernels.hpp"

namespace {

// reflect_index with the inside case inline: most taps of a border pixel
// are inside.
inline std::int32_t column_of(std::int32_t i, std::int32_t n)
{
    return i >= 0 && i < n ? i : reflect_index(i, n);
}

inline float difference_at(const TapRows& r, const float* w, Direction direction, std::int32_t x)
{
    float sum = 0.0f;
    for (std::int32_t k = 0; k < kKernelTaps; ++k) {
        float v = 0.0f;
        switch (direction) {
        case Direction::Left: v = r.rows[0][column_of(x - k, r.width)]; break;
        case Direction::Up: v = r.rows[k][x]; break;
        case Direction::UpLeft: v = r.rows[k][column_of(x - k, r.width)]; break;
        case Direction::UpRight: v = r.rows[k][column_of(x + k, r.width)]; break;
        }
        sum = sum + v * w[k];
    }
    return sum;
}

// w[k * stride] is the weight of tap k.
inline float magnitude_at(const TapRows& r, const float* w, std::int32_t stride, std::int32_t x)
{
    float left = 0.0f, up = 0.0f, up_left = 0.0f, up_right = 0.0f;
    for (std::int32_t k = 0; k < kKernelTaps; ++k) {
        const float wk = w[k * stride];
        const std::int32_t back = column_of(x - k, r.width);
        const std::int32_t ahead = column_of(x + k, r.width);
        left = left + r.rows[0][back] * wk;
        up = up + r.rows[k][x] * wk;
        up_left = up_left + r.rows[k][back] * wk;
        up_right = up_right + r.rows[k][ahead] * wk;
    }
    float s = left * left + up * up;
    s = s + up_left * up_left;
    s = s + up_right * up_right;
    return __builtin_sqrtf(s);
}

inline bool is_finite(float v)
{
    return v - v == 0.0f;
}

// t lies in 0 .. 255 for every finite value inside the range; anything else
// (non-finite values, a range that overflowed) gives 0.
inline std::uint8_t stretch_value(float v, float lo, float range)
{
    const float t = ((v - lo) / range) * 255.0f;
    return t >= 0.0f && t <= 255.0f ? static_cast<std::uint8_t>(__builtin_lroundf(t)) : 0;
}

} // namespace
