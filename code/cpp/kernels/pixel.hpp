// The filter at single pixels, in the plain order of operations: the scalar
// path, and the border columns and row tails of the vector paths. Internal
// linkage on purpose: each kernel file compiles its own copy for its own
// instruction set.
#pragma once

#include "kernels/kernels.hpp"

namespace fracenhance::kernels {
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

// w0 is the weight of tap 0, rest[k - 1] that of tap k > 0.
inline float magnitude_at(const TapRows& r, float w0, const float* rest, std::int32_t x)
{
    float left = 0.0f, up = 0.0f, up_left = 0.0f, up_right = 0.0f;
    for (std::int32_t k = 0; k < kKernelTaps; ++k) {
        const float wk = k == 0 ? w0 : rest[k - 1];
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

// The magnitude at x with the weights of the pixel's level.
inline float level_magnitude_at(const TapRows& r, const LevelTable& table, const std::uint8_t* level, std::int32_t x)
{
    return magnitude_at(r, 1.0f, table.weights + kLevelRow * level[x], x);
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

inline bool is_whole_grey(float v)
{
    return v >= -255.0f && v <= 255.0f && v == static_cast<float>(static_cast<std::int32_t>(v));
}

// Sums of up to 15 x 15 whole grey values stay below 2^24 at every step, so
// these are exact and the order of the additions does not matter.
inline float window_variance_at(const float* sum, const float* squares, std::int32_t x, std::int32_t r)
{
    float s = 0.0f, q = 0.0f;
    for (std::int32_t j = 0; j <= 2 * r; ++j) {
        s = s + sum[x + j];
        q = q + squares[x + j];
    }
    const float n = static_cast<float>((2 * r + 1) * (2 * r + 1));
    const float mean = s / n;
    const float mean_of_squares = q / n;
    const float v = mean_of_squares - mean * mean;
    return v > 0.0f ? v : 0.0f;
}

inline float order_of(float v, const VarianceLevels& s)
{
    return s.alpha_max - (s.spread * v) / (s.median + v);
}

constexpr float kModerateLevel = 1e7f;

// order * 100 rounded half away from zero, as lround does, for |t| < 2^24:
// truncate, then step away from zero when the exact dropped fraction is at
// least one half. Orders whose level is not moderate give 0 and set wild.
inline float level_of(float order, bool& wild)
{
    const float t = order * 100.0f;
    const bool moderate = t > -kModerateLevel && t < kModerateLevel;
    wild = wild || !moderate;
    const float u = moderate ? t : 0.0f;
    const float truncated = static_cast<float>(static_cast<std::int32_t>(u));
    const float fraction = u - truncated;
    return truncated + (fraction >= 0.5f ? 1.0f : 0.0f) - (fraction <= -0.5f ? 1.0f : 0.0f);
}

inline void fold_level(float level, LevelRange& range)
{
    range.lowest = level < range.lowest ? level : range.lowest;
    range.highest = level > range.highest ? level : range.highest;
}

// One column of the window's next row: add enters, drop leaves.
inline void slide_column_at(float add, float drop, float& sum, float& squares)
{
    sum = sum + (add - drop);
    squares = squares + (add * add - drop * drop);
}

inline void count_in_bracket(float x, float lo, float hi, BracketCounts& c)
{
    c.below += x > 0.0f && x < lo;
    c.at_lo += x == lo;
    c.between += x > lo && x < hi;
    c.at_hi += x == hi && hi > lo;
    c.above += x > hi;
}

inline std::uint8_t low_byte(float level)
{
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(level) & 0xFF);
}

// The level byte of the order of variance v; sets outside when the level is
// not moderate or not in levels.lowest .. levels.highest.
inline std::uint8_t variance_level_at(float v, const VarianceLevels& levels, bool& outside)
{
    bool wild = false;
    const float level = level_of(order_of(v, levels), wild);
    outside = outside || wild || level < static_cast<float>(levels.lowest) ||
              level > static_cast<float>(levels.highest);
    return low_byte(level);
}

} // namespace
} // namespace fracenhance::kernels
