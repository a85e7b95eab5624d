// The row kernels in SSE2, four pixels a vector: the baseline of every
// x86-64 CPU.
#include "kernels/simd.hpp"

#include <emmintrin.h>

namespace fracenhance::kernels {
namespace {

struct Sse2 {
    using F = __m128;
    using I = __m128i;
    static constexpr std::int32_t lanes = 4;
    static constexpr std::int32_t tap_base = 0; // see square_sums

    static F load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, F v) { _mm_storeu_ps(p, v); }
    static F set1(float v) { return _mm_set1_ps(v); }
    static F broadcast(const float* p) { return _mm_load1_ps(p); }
    static F zero() { return _mm_setzero_ps(); }
    static F add(F a, F b) { return _mm_add_ps(a, b); }
    static F sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F div(F a, F b) { return _mm_div_ps(a, b); }
    static F sqrt(F a) { return _mm_sqrt_ps(a); }
    // b when either is NaN: the min/max kernel passes NaN over by it.
    static F min(F a, F b) { return _mm_min_ps(a, b); }
    static F max(F a, F b) { return _mm_max_ps(a, b); }
    static F equal(F a, F b) { return _mm_cmpeq_ps(a, b); }
    static F greater_equal(F a, F b) { return _mm_cmpge_ps(a, b); }
    static F less_equal(F a, F b) { return _mm_cmple_ps(a, b); }
    static F greater(F a, F b) { return _mm_cmpgt_ps(a, b); }
    static F less(F a, F b) { return _mm_cmplt_ps(a, b); }
    static bool all(F mask) { return _mm_movemask_ps(mask) == 0xF; }
    static int mask_bits(F mask) { return _mm_movemask_ps(mask); }
    // Writes the lanes of x set in mask to out[0 ..], in lane order, and
    // nothing past them; returns how many.
    static std::int32_t compress_store(F x, int mask, float* out)
    {
        float values[4];
        _mm_storeu_ps(values, x);
        std::int32_t count = 0;
        for (int lane = 0; lane < 4; ++lane)
            if (mask >> lane & 1)
                out[count++] = values[lane];
        return count;
    }
    static F both(F a, F b) { return _mm_and_ps(a, b); }
    static F select(F mask, F a, F b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
    // Exact inside the int range; beyond it, and for NaN, -2^31.
    static F truncate(F a) { return _mm_cvtepi32_ps(_mm_cvttps_epi32(a)); }
    // The nearest whole number, halves to even (the default rounding), for
    // |a| < 2^31; the stretch checks the result.
    static F nearest(F a) { return _mm_cvtepi32_ps(_mm_cvtps_epi32(a)); }
    static I set1_int(std::int32_t v) { return _mm_set1_epi32(v); }
    // Whole numbers to int; beyond the int range the lane is INT_MIN.
    static I to_int(F a) { return _mm_cvttps_epi32(a); }
    static I int_or(I a, I b) { return _mm_or_si128(a, b); }
    static I int_and(I a, I b) { return _mm_and_si128(a, b); }
    static I int_sub(I a, I b) { return _mm_sub_epi32(a, b); }
    static I int_add(I a, I b) { return _mm_add_epi32(a, b); }
    static I as_int(F mask) { return _mm_castps_si128(mask); }
    static void store_int(std::int32_t* p, I a) { _mm_storeu_si128(reinterpret_cast<I*>(p), a); }
    static I int_greater(I a, I b) { return _mm_cmpgt_epi32(a, b); }
    static bool int_any(I a) { return _mm_movemask_epi8(a) != 0; }

    // w[k - 1] = the weight of tap k for each of the four pixels from
    // level on: their table rows, transposed in two halves.
    static void level_weights(const float* table, const std::uint8_t* level, F* w)
    {
        for (int half = 0; half < 2; ++half) {
            F r0 = _mm_load_ps(table + kLevelRow * level[0] + 4 * half);
            F r1 = _mm_load_ps(table + kLevelRow * level[1] + 4 * half);
            F r2 = _mm_load_ps(table + kLevelRow * level[2] + 4 * half);
            F r3 = _mm_load_ps(table + kLevelRow * level[3] + 4 * half);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            w[4 * half] = r0;
            w[4 * half + 1] = r1;
            w[4 * half + 2] = r2;
            w[4 * half + 3] = r3;
        }
    }

    static void store_int_bytes(std::uint8_t* out, __m128i i32)
    {
        const __m128i i16 = _mm_packs_epi32(i32, i32);
        const int four = _mm_cvtsi128_si32(_mm_packus_epi16(i16, i16));
        __builtin_memcpy(out, &four, 4);
    }
    // Whole numbers 0 .. 255 to bytes.
    static void store_bytes(std::uint8_t* out, F v) { store_int_bytes(out, _mm_cvttps_epi32(v)); }
    // The same for four vectors, 16 bytes in lane order.
    static void store_bytes4(std::uint8_t* out, F a, F b, F c, F d)
    {
        const __m128i ab = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        const __m128i cd = _mm_packs_epi32(_mm_cvttps_epi32(c), _mm_cvttps_epi32(d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(ab, cd));
    }
    // Whole numbers below 2^31 in magnitude to their lowest byte.
    static void store_low_bytes(std::uint8_t* out, F v)
    {
        store_int_bytes(out, _mm_and_si128(_mm_cvttps_epi32(v), _mm_set1_epi32(0xFF)));
    }
    // The lowest bytes of a's lanes, then b's, to out[0 .. 7].
    static void store_low_bytes_of_two(std::uint8_t* out, I a, I b)
    {
        const I byte = _mm_set1_epi32(0xFF);
        const I words = _mm_packs_epi32(_mm_and_si128(a, byte), _mm_and_si128(b, byte));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    }
};

} // namespace

// constexpr: initialised at compile time, so no code of this file runs at start-up.
extern constexpr KernelPath kSse2Path = simd_path<Sse2>("sse2");

} // namespace fracenhance::kernels
