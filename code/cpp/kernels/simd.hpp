// Vector forms of the row kernels, written once over a lane type V (see
// sse2.cpp, avx2.cpp). Each lane does the
// scalar path's operations in the scalar path's order, so the bits match.
// Columns whose taps all lie inside the row, or in its mirrored margins,
// run in vectors with no mirror test; the first and last eight columns of
// rows without margins, and tails shorter than a vector, go through the
// pixel functions.
#pragma once

#include "kernels/pixel.hpp"

namespace fracenhance::kernels {
namespace {

constexpr std::int32_t kReach = kKernelTaps - 1;

// The columns [begin, end) of a row split into the parts before, inside and
// after the vector interior, which ends where a tap would pass the right
// edge; rows with mirrored margins are all interior.
struct Columns {
    std::int32_t vector_begin, vector_end;
};

inline Columns split_columns(const TapRows& r, std::int32_t begin, std::int32_t end)
{
    if (r.mirrored_margins)
        return Columns{begin, end};
    const std::int32_t width = r.width;
    const std::int32_t first = begin > kReach ? begin : kReach;
    const std::int32_t last = end < width - kReach ? end : width - kReach;
    return first < last ? Columns{first, last} : Columns{end, end};
}

template <class V>
void simd_difference_row(const TapRows& r, const float* w, Direction direction, std::int32_t begin,
                         std::int32_t end, float* out)
{
    using F = typename V::F;
    const Columns c = split_columns(r, begin, end);
    std::int32_t x = begin;
    for (; x < c.vector_begin; ++x)
        out[x] = difference_at(r, w, direction, x);
    F wk[kKernelTaps];
    for (std::int32_t k = 0; k < kKernelTaps; ++k)
        wk[k] = V::set1(w[k]);
    for (; x + V::lanes <= c.vector_end; x += V::lanes) {
        F sum = V::zero();
        for (std::int32_t k = 0; k < kKernelTaps; ++k) {
            const float* p = nullptr;
            switch (direction) {
            case Direction::Left: p = r.rows[0] + x - k; break;
            case Direction::Up: p = r.rows[k] + x; break;
            case Direction::UpLeft: p = r.rows[k] + x - k; break;
            case Direction::UpRight: p = r.rows[k] + x + k; break;
            }
            sum = V::add(sum, V::mul(V::load(p), wk[k]));
        }
        V::store(out + x, sum);
    }
    for (; x < end; ++x)
        out[x] = difference_at(r, w, direction, x);
}

// The sums of squares of Blocks vectors of pixels from x on, to s[b];
// weight(k, b) gives the weights of tap k for block b. Two blocks keep eight
// sums in flight, enough to hide the latency of the additions, which must
// run tap after tap; three (twelve sums) share each weight's broadcast
// among more products.
//
// The four sums start from tap 0's product instead of 0 + product: the two
// differ only in the sign of a zero, which squaring removes, so the
// magnitude keeps its bits. Tap 0 samples the pixel itself in every
// direction, so that product is shared.
// Always inlined: a call would pass the sums through memory.
template <class V, int Blocks, class Weight>
[[gnu::always_inline]] inline void square_sums(const TapRows& r, std::int32_t x, const Weight& weight, typename V::F* s)
{
    using F = typename V::F;
    F left[Blocks], up[Blocks], up_left[Blocks], up_right[Blocks];
    // Each row addressed from V::tap_base columns back: the same addresses
    // as row + x - k and row + x + k. A base of kReach makes every tap's
    // offset a constant at or above zero, which WebAssembly folds into its
    // loads; the x86 compilers do best from x itself.
    const float* const own = r.rows[0] + x - V::tap_base;
#pragma GCC unroll 3
    for (int b = 0; b < Blocks; ++b) {
        const F p0 = V::mul(V::load(own + V::tap_base + b * V::lanes), weight(0, b));
        left[b] = up[b] = up_left[b] = up_right[b] = p0;
    }
#pragma GCC unroll 8
    for (std::int32_t k = 1; k < kKernelTaps; ++k) {
        const float* const row = r.rows[k] + x - V::tap_base;
#pragma GCC unroll 3
        for (int b = 0; b < Blocks; ++b) {
            const std::int32_t xb = V::tap_base + b * V::lanes;
            const F wk = weight(k, b);
            left[b] = V::add(left[b], V::mul(V::load(own + xb - k), wk));
            up[b] = V::add(up[b], V::mul(V::load(row + xb), wk));
            up_left[b] = V::add(up_left[b], V::mul(V::load(row + xb - k), wk));
            up_right[b] = V::add(up_right[b], V::mul(V::load(row + xb + k), wk));
        }
    }
#pragma GCC unroll 3
    for (int b = 0; b < Blocks; ++b) {
        F sum = V::add(V::mul(left[b], left[b]), V::mul(up[b], up[b]));
        sum = V::add(sum, V::mul(up_left[b], up_left[b]));
        s[b] = V::add(sum, V::mul(up_right[b], up_right[b]));
    }
}

// Magnitudes of Blocks vectors of pixels from x on.
template <class V, int Blocks, class Weight>
void magnitude_blocks(const TapRows& r, std::int32_t x, const Weight& weight, float* out)
{
    typename V::F s[Blocks];
    square_sums<V, Blocks>(r, x, weight, s);
#pragma GCC unroll 3
    for (int b = 0; b < Blocks; ++b)
        V::store(out + x + b * V::lanes, V::sqrt(s[b]));
}

template <class V>
void simd_magnitude_row(const TapRows& r, const float* w, std::int32_t begin, std::int32_t end, float* out)
{
    using F = typename V::F;
    constexpr int kBlocks = 2;
    constexpr std::int32_t step = kBlocks * V::lanes;
    const Columns c = split_columns(r, begin, end);
    std::int32_t x = begin;
    for (; x < c.vector_begin; ++x)
        out[x] = magnitude_at(r, w[0], w + 1, x);
    // Broadcast from memory at each use: nine weights held in registers
    // would leave too few for the sums.
    const auto weight = [&](std::int32_t k, int) { return V::broadcast(w + k); };
    // The square roots of each step are taken after the next step's sums:
    // their long latency then overlaps that work instead of holding up
    // the instructions behind them.
    if (x + step <= c.vector_end) {
        F pending[kBlocks];
        square_sums<V, kBlocks>(r, x, weight, pending);
        for (x += step; x + step <= c.vector_end; x += step) {
            F s[kBlocks];
            square_sums<V, kBlocks>(r, x, weight, s);
            for (int b = 0; b < kBlocks; ++b) {
                V::store(out + x - step + b * V::lanes, V::sqrt(pending[b]));
                pending[b] = s[b];
            }
        }
        for (int b = 0; b < kBlocks; ++b)
            V::store(out + x - step + b * V::lanes, V::sqrt(pending[b]));
    }
    for (; x + V::lanes <= c.vector_end; x += V::lanes)
        magnitude_blocks<V, 1>(r, x, weight, out);
    for (; x < end; ++x)
        out[x] = magnitude_at(r, w[0], w + 1, x);
}

// Whether the n pixels from level on share one level.
inline bool one_level(const std::uint8_t* level, std::int32_t n)
{
    std::uint8_t differ = 0;
    for (std::int32_t i = 1; i < n; ++i)
        differ |= level[i] ^ level[0];
    return differ == 0;
}

// Blocks of one level broadcast its weights; the others take each pixel's
// row of the level table, transposed into the taps' vectors.
template <class V, int Blocks>
void level_blocks(const TapRows& r, const LevelTable& table, const std::uint8_t* level, std::int32_t x, float* out)
{
    using F = typename V::F;
    const F one = V::set1(1.0f);
    if (one_level(level + x, Blocks * V::lanes)) {
        const float* w = table.weights + kLevelRow * level[x];
        magnitude_blocks<V, Blocks>(r, x, [&](std::int32_t k, int) { return k == 0 ? one : V::broadcast(w + k - 1); },
                                    out);
        return;
    }
    // One vector at a time: the weights of two would not fit the registers
    // beside their sums.
    for (int b = 0; b < Blocks; ++b) {
        F w[kLevelRow];
        V::level_weights(table.weights, level + x + b * V::lanes, w);
        magnitude_blocks<V, 1>(r, x + b * V::lanes, [&](std::int32_t k, int) { return k == 0 ? one : w[k - 1]; },
                               out);
    }
}

template <class V>
void simd_magnitude_row_levels(const TapRows& r, const LevelTable& table, const std::uint8_t* level,
                               std::int32_t begin, std::int32_t end, float* out)
{
    const Columns c = split_columns(r, begin, end);
    std::int32_t x = begin;
    for (; x < c.vector_begin; ++x)
        out[x] = level_magnitude_at(r, table, level, x);
    for (; x + 2 * V::lanes <= c.vector_end; x += 2 * V::lanes)
        level_blocks<V, 2>(r, table, level, x, out);
    for (; x + V::lanes <= c.vector_end; x += V::lanes)
        level_blocks<V, 1>(r, table, level, x, out);
    for (; x < end; ++x)
        out[x] = level_magnitude_at(r, table, level, x);
}

// The vector loop folds every value in unguarded: min(x, lo) and max(x, hi)
// return their second operand when x is NaN, so NaN is passed over as it
// should be, but an infinity would be taken. A call whose lanes met one,
// rare (a source so large that its sums overflow), takes all its values
// again one by one.
template <class V>
void simd_finite_min_max(const float* v, std::int32_t n, float& lo, float& hi)
{
    using F = typename V::F;
    F vlo = V::set1(lo), vhi = V::set1(hi);
    std::int32_t i = 0;
    for (; i + V::lanes <= n; i += V::lanes) {
        const F x = V::load(v + i);
        vlo = V::min(x, vlo);
        vhi = V::max(x, vhi);
    }
    float lanes_lo[V::lanes], lanes_hi[V::lanes];
    V::store(lanes_lo, vlo);
    V::store(lanes_hi, vhi);
    float new_lo = lo, new_hi = hi;
    for (std::int32_t j = 0; j < V::lanes; ++j) {
        new_lo = lanes_lo[j] < new_lo ? lanes_lo[j] : new_lo;
        new_hi = lanes_hi[j] > new_hi ? lanes_hi[j] : new_hi;
    }
    // Only an infinite value gives these bounds: an empty range starts
    // from lo = +inf, hi = -inf.
    if (new_lo == -__builtin_inff() || new_hi == __builtin_inff()) {
        i = 0;
    } else {
        lo = new_lo;
        hi = new_hi;
    }
    for (; i < n; ++i) {
        if (is_finite(v[i])) {
            lo = v[i] < lo ? v[i] : lo;
            hi = v[i] > hi ? v[i] : hi;
        }
    }
}

// lround for t in 0 .. 255: truncate, then add 1 when the dropped fraction
// (exact: t - trunc(t)) is at least one half. Converting with the vector
// unit's round-to-even, or adding 0.5 first, would be wrong for halves and
// for values just below a half.
template <class V>
typename V::F stretch_exactly(typename V::F x, typename V::F lo, typename V::F range)
{
    using F = typename V::F;
    const F scale = V::set1(255.0f);
    const F t = V::mul(V::div(V::sub(x, lo), range), scale);
    const F inside = V::both(V::greater_equal(t, V::zero()), V::less_equal(t, scale));
    const F truncated = V::truncate(t);
    const F up = V::greater_equal(V::sub(t, truncated), V::set1(0.5f));
    const F rounded = V::add(truncated, V::select(up, V::set1(1.0f), V::zero()));
    return V::select(inside, rounded, V::zero());
}

// The division is the slow step of the stretch. The product of d = x - lo
// and 255 / range lies within 6.1e-5 of t = ((x - lo) / range) * 255 (four
// roundings of at most 2^-24 of t <= 255 each), so where it is farther than
// kNearHalf from every half, and d >= 0 and the product <= 255 - kNearHalf,
// its nearest whole number is t's byte. Vectors with a lane outside that,
// about one in a thousand, take the division.
constexpr float kNearHalf = 1e-4f;

// The stretched byte values of one vector, as whole numbers in floats.
template <class V>
struct Stretch {
    using F = typename V::F;
    F lo, range, factor, top, far, zero;
    bool products;

    Stretch(float lo_, float range_)
    {
        const float reciprocal = 255.0f / range_;
        lo = V::set1(lo_);
        range = V::set1(range_);
        factor = V::set1(reciprocal);
        top = V::set1(255.0f - kNearHalf);
        far = V::set1(0.5f - kNearHalf);
        zero = V::zero();
        products = reciprocal > 0.0f && reciprocal < __builtin_inff();
    }

    F operator()(F x) const
    {
        constexpr int all_lanes = (1 << V::lanes) - 1;
        const F d = V::sub(x, lo);
        const F a = V::mul(d, factor);
        const F nearest = V::nearest(a);
        const F off = V::sub(a, nearest); // exact, |off| <= 0.5
        const F clear = V::both(V::less(V::max(off, V::sub(zero, off)), far),
                                V::both(V::greater_equal(d, zero), V::less_equal(a, top)));
        if (products && V::mask_bits(clear) == all_lanes)
            return nearest;
        return stretch_exactly<V>(x, lo, range);
    }
};

template <class V>
void simd_stretch_row(const float* v, std::int32_t n, float lo, float range, std::uint8_t* out)
{
    const Stretch<V> stretch(lo, range);
    std::int32_t i = 0;
    for (; i + 4 * V::lanes <= n; i += 4 * V::lanes)
        V::store_bytes4(out + i, stretch(V::load(v + i)), stretch(V::load(v + i + V::lanes)),
                        stretch(V::load(v + i + 2 * V::lanes)), stretch(V::load(v + i + 3 * V::lanes)));
    for (; i + V::lanes <= n; i += V::lanes)
        V::store_bytes(out + i, stretch(V::load(v + i)));
    for (; i < n; ++i)
        out[i] = stretch_value(v[i], lo, range);
}

template <class V>
bool simd_whole_grey(const float* v, std::int32_t n)
{
    using F = typename V::F;
    const F low = V::set1(-255.0f), high = V::set1(255.0f);
    F whole = V::equal(V::zero(), V::zero());
    std::int32_t i = 0;
    for (; i + V::lanes <= n; i += V::lanes) {
        const F x = V::load(v + i);
        const F in_range = V::both(V::greater_equal(x, low), V::less_equal(x, high));
        const F truncated = V::truncate(V::select(in_range, x, V::zero()));
        whole = V::both(whole, V::both(in_range, V::equal(truncated, x)));
    }
    if (!V::all(whole))
        return false;
    for (; i < n; ++i)
        if (!is_whole_grey(v[i]))
            return false;
    return true;
}

template <class V>
void simd_accumulate_columns(const float* row, std::int32_t width, float sign, float* sum, float* squares)
{
    using F = typename V::F;
    const F vsign = V::set1(sign);
    std::int32_t x = 0;
    for (; x + V::lanes <= width; x += V::lanes) {
        const F r = V::load(row + x);
        V::store(sum + x, V::add(V::load(sum + x), V::mul(vsign, r)));
        V::store(squares + x, V::add(V::load(squares + x), V::mul(vsign, V::mul(r, r))));
    }
    for (; x < width; ++x) {
        sum[x] = sum[x] + sign * row[x];
        squares[x] = squares[x] + sign * (row[x] * row[x]);
    }
}

template <class V>
bool simd_slide_columns(const float* add, const float* drop, std::int32_t width, float* sum, float* squares)
{
    using F = typename V::F;
    const F low = V::set1(-255.0f), high = V::set1(255.0f);
    F whole = V::equal(V::zero(), V::zero());
    std::int32_t x = 0;
    for (; x + V::lanes <= width; x += V::lanes) {
        const F a = V::load(add + x), d = V::load(drop + x);
        // Values beyond the range truncate to anything (SSE2 gives INT_MIN):
        // the range test rejects them.
        const F in_range = V::both(V::greater_equal(a, low), V::less_equal(a, high));
        whole = V::both(whole, V::both(in_range, V::equal(V::truncate(a), a)));
        V::store(sum + x, V::add(V::load(sum + x), V::sub(a, d)));
        V::store(squares + x, V::add(V::load(squares + x), V::sub(V::mul(a, a), V::mul(d, d))));
    }
    bool all = V::all(whole);
    for (; x < width; ++x) {
        all = all && is_whole_grey(add[x]);
        slide_column_at(add[x], drop[x], sum[x], squares[x]);
    }
    return all;
}

template <class V>
void simd_window_variance(const float* sum, const float* squares, std::int32_t width, std::int32_t r, float* out)
{
    using F = typename V::F;
    const F n = V::set1(static_cast<float>((2 * r + 1) * (2 * r + 1)));
    std::int32_t x = 0;
    for (; x + V::lanes <= width; x += V::lanes) {
        F s = V::zero(), q = V::zero();
        for (std::int32_t j = 0; j <= 2 * r; ++j) {
            s = V::add(s, V::load(sum + x + j));
            q = V::add(q, V::load(squares + x + j));
        }
        const F mean = V::div(s, n);
        const F v = V::sub(V::div(q, n), V::mul(mean, mean));
        // max returns its second operand for NaN and for equal zeros, as
        // v > 0 ? v : 0 does.
        V::store(out + x, V::max(v, V::zero()));
    }
    for (; x < width; ++x)
        out[x] = window_variance_at(sum, squares, x, r);
}

// The order levels of n values, order(i) giving the orders of the vector
// from i on and scalar_order(i) that of value i alone.
template <class V, class Orders, class ScalarOrder>
void simd_levels(const Orders& order, const ScalarOrder& scalar_order, std::int32_t n, std::uint8_t* out,
                 LevelRange& range)
{
    using F = typename V::F;
    const F hundred = V::set1(100.0f);
    const F limit = V::set1(kModerateLevel), minus_limit = V::set1(-kModerateLevel);
    const F half = V::set1(0.5f), minus_half = V::set1(-0.5f), one = V::set1(1.0f);
    F lowest = V::set1(range.lowest), highest = V::set1(range.highest);
    F moderate_so_far = V::equal(V::zero(), V::zero());
    std::int32_t i = 0;
    for (; i + V::lanes <= n; i += V::lanes) {
        const F t = V::mul(order(i), hundred);
        const F moderate = V::both(V::greater(t, minus_limit), V::less(t, limit));
        moderate_so_far = V::both(moderate_so_far, moderate);
        const F u = V::select(moderate, t, V::zero());
        const F truncated = V::truncate(u);
        const F fraction = V::sub(u, truncated);
        F level = V::add(truncated, V::select(V::greater_equal(fraction, half), one, V::zero()));
        level = V::sub(level, V::select(V::less_equal(fraction, minus_half), one, V::zero()));
        lowest = V::min(lowest, level);
        highest = V::max(highest, level);
        V::store_low_bytes(out + i, level);
    }
    float lanes_lo[V::lanes], lanes_hi[V::lanes];
    V::store(lanes_lo, lowest);
    V::store(lanes_hi, highest);
    for (std::int32_t j = 0; j < V::lanes; ++j) {
        range.lowest = lanes_lo[j] < range.lowest ? lanes_lo[j] : range.lowest;
        range.highest = lanes_hi[j] > range.highest ? lanes_hi[j] : range.highest;
    }
    range.wild = range.wild || !V::all(moderate_so_far);
    for (; i < n; ++i) {
        const float level = level_of(scalar_order(i), range.wild);
        fold_level(level, range);
        out[i] = low_byte(level);
    }
}

template <class V>
void simd_level_bytes(const float* orders, std::int32_t n, std::uint8_t* out, LevelRange& range)
{
    simd_levels<V>([&](std::int32_t i) { return V::load(orders + i); }, [&](std::int32_t i) { return orders[i]; },
                   n, out, range);
}

// The level steps of simd_levels without the test for moderate orders:
// the window test on the whole numbers catches them, since an order whose
// level is not moderate converts to a number outside every window.
template <class V>
void simd_variance_levels(const float* variance, std::int32_t n, const VarianceLevels& levels, std::uint8_t* out,
                          bool& outside)
{
    using F = typename V::F;
    using I = typename V::I;
    const F median = V::set1(levels.median), alpha_max = V::set1(levels.alpha_max);
    const F spread = V::set1(levels.spread), hundred = V::set1(100.0f);
    const F half = V::set1(0.5f), minus_half = V::set1(-0.5f);
    const I lowest = V::set1_int(levels.lowest), highest = V::set1_int(levels.highest);
    const auto level = [&](std::int32_t i, I& beyond) {
        const F v = V::load(variance + i);
        const F t = V::mul(V::sub(alpha_max, V::div(V::mul(spread, v), V::add(median, v))), hundred);
        const F truncated = V::truncate(t);
        const F fraction = V::sub(t, truncated);
        // The step away from zero in whole numbers: a true mask is -1.
        // Beyond the int range the sum is still outside every window.
        const I l = V::int_add(V::int_sub(V::to_int(truncated), V::as_int(V::greater_equal(fraction, half))),
                               V::as_int(V::less_equal(fraction, minus_half)));
        beyond = V::int_or(beyond, V::int_or(V::int_greater(l, highest), V::int_greater(lowest, l)));
        return l;
    };
    I beyond = V::set1_int(0);
    std::int32_t i = 0;
    for (; i + 2 * V::lanes <= n; i += 2 * V::lanes) {
        const I a = level(i, beyond);
        const I b = level(i + V::lanes, beyond);
        V::store_low_bytes_of_two(out + i, a, b);
    }
    outside = outside || V::int_any(beyond);
    for (; i < n; ++i)
        out[i] = variance_level_at(variance[i], levels, outside);
}

// The sum of the integer lanes, each at most 2^31 - 1.
template <class V>
std::uint64_t lane_sum(typename V::I a)
{
    std::int32_t lanes[V::lanes];
    V::store_int(lanes, a);
    std::uint64_t sum = 0;
    for (const std::int32_t lane : lanes)
        sum += static_cast<std::uint32_t>(lane);
    return sum;
}

// count_bracket, and when Collect the values strictly between lo and hi
// copied to out as copy_between does; returns how many were copied. The
// counts are kept in integer lanes, each a mask's -1 subtracted.
template <class V, bool Collect>
std::int32_t bracket_pass(const float* v, std::int32_t n, float lo, float hi, BracketCounts& counts, float* out)
{
    using F = typename V::F;
    using I = typename V::I;
    const F vlo = V::set1(lo), vhi = V::set1(hi), zero = V::zero();
    const I hi_distinct = V::set1_int(hi > lo ? -1 : 0);
    I below = V::set1_int(0), at_lo = below, between = below, at_hi = below, above = below;
    std::int32_t m = 0, i = 0;
    for (; i + V::lanes <= n; i += V::lanes) {
        const F x = V::load(v + i);
        below = V::int_sub(below, V::as_int(V::both(V::greater(x, zero), V::less(x, vlo))));
        at_lo = V::int_sub(at_lo, V::as_int(V::equal(x, vlo)));
        at_hi = V::int_sub(at_hi, V::int_and(V::as_int(V::equal(x, vhi)), hi_distinct));
        above = V::int_sub(above, V::as_int(V::greater(x, vhi)));
        const F inside = V::both(V::greater(x, vlo), V::less(x, vhi));
        if constexpr (Collect) {
            const int lanes = V::mask_bits(inside);
            if (lanes != 0)
                m += V::compress_store(x, lanes, out + m);
        } else {
            between = V::int_sub(between, V::as_int(inside));
        }
    }
    counts.below += lane_sum<V>(below);
    counts.at_lo += lane_sum<V>(at_lo);
    counts.between += Collect ? static_cast<std::uint64_t>(m) : lane_sum<V>(between);
    counts.at_hi += lane_sum<V>(at_hi);
    counts.above += lane_sum<V>(above);
    for (; i < n; ++i) {
        count_in_bracket(v[i], lo, hi, counts);
        if (Collect && v[i] > lo && v[i] < hi)
            out[m++] = v[i];
    }
    return m;
}

template <class V>
void simd_count_bracket(const float* v, std::int32_t n, float lo, float hi, BracketCounts& counts)
{
    bracket_pass<V, false>(v, n, lo, hi, counts, nullptr);
}

template <class V>
std::int32_t simd_tally_bracket(const float* v, std::int32_t n, float lo, float hi, BracketCounts& counts,
                                float* out)
{
    return bracket_pass<V, true>(v, n, lo, hi, counts, out);
}

// Vectors with no value in the bracket, most of them, cost a compare.
template <class V>
std::int32_t simd_copy_between(const float* v, std::int32_t n, float lo, float hi, float* out)
{
    using F = typename V::F;
    const F vlo = V::set1(lo), vhi = V::set1(hi);
    std::int32_t m = 0, i = 0;
    for (; i + V::lanes <= n; i += V::lanes) {
        const F x = V::load(v + i);
        const int lanes = V::mask_bits(V::both(V::greater(x, vlo), V::less(x, vhi)));
        if (lanes != 0)
            m += V::compress_store(x, lanes, out + m);
    }
    for (; i < n; ++i)
        if (v[i] > lo && v[i] < hi)
            out[m++] = v[i];
    return m;
}

template <class V>
constexpr KernelPath simd_path(const char* name)
{
    return {name,
            {simd_difference_row<V>, simd_magnitude_row<V>, simd_finite_min_max<V>, simd_stretch_row<V>},
            {simd_magnitude_row_levels<V>, simd_whole_grey<V>, simd_accumulate_columns<V>, simd_slide_columns<V>,
             simd_window_variance<V>, simd_level_bytes<V>, simd_variance_levels<V>, simd_count_bracket<V>,
             simd_tally_bracket<V>, simd_copy_between<V>}};
}

} // namespace
} // namespace fracenhance::kernels
