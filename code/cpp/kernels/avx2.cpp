// The row kernels in AVX2, eight pixels a vector. This file alone is
// compiled with -mavx2; it is only entered after the CPU reported AVX2. It
// holds no inline function that other files share, so no AVX2 code can
// stand in for baseline code at link time.
#include "kernels/simd.hpp"

#include <immintrin.h>

namespace fracenhance::kernels {
namespace {

struct Avx2 {
    using F = __m256;
    static constexpr std::int32_t lanes = 8;

    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F set1(float v) { return _mm256_set1_ps(v); }
    static F broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static F zero() { return _mm256_setzero_ps(); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    static F min(F a, F b) { return _mm256_min_ps(a, b); }
    static F max(F a, F b) { return _mm256_max_ps(a, b); }
    static F equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static F greater_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static F less_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static F greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static F less(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static bool all(F mask) { return _mm256_movemask_ps(mask) == 0xFF; }
    static F both(F a, F b) { return _mm256_and_ps(a, b); }
    static F select(F mask, F a, F b) { return _mm256_blendv_ps(b, a, mask); }
    static F truncate(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

    // Calls body(weight) with weight(k, b) the weights of tap k for the
    // pixels of block b, from the pixels' level indices. Neighbouring pixels
    // mostly have close levels: when the blocks' indices span fewer than 8
    // (or 16) values, one (or two) table loads and a lane permutation give
    // the weights; so do two windows for two clusters of close levels.
    // Otherwise each lane computes its level's weights as gl_weights does,
    // from the level's order: cheaper than nine gathers.
    template <int Blocks, class Body>
    static void with_level_weights(const float* table, const std::uint8_t* level, const Body& body)
    {
        const __m128i bytes = Blocks == 2 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(level))
                                          : _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(level)),
                                                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(level)));
        __m128i lo = _mm_min_epu8(bytes, _mm_srli_si128(bytes, 8));
        __m128i hi = _mm_max_epu8(bytes, _mm_srli_si128(bytes, 8));
        lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
        hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
        lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 2));
        hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 2));
        lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 1));
        hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 1));
        const int base = _mm_cvtsi128_si32(lo) & 0xff;
        const int span = (_mm_cvtsi128_si32(hi) & 0xff) - base;

        __m256i index[Blocks];
        for (int b = 0; b < Blocks; ++b)
            index[b] = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(level + 8 * b)));
        if (span < 16) {
            __m256i offset[Blocks];
            __m256 upper[Blocks];
            for (int b = 0; b < Blocks; ++b) {
                offset[b] = _mm256_sub_epi32(index[b], _mm256_set1_epi32(base));
                upper[b] = _mm256_castsi256_ps(_mm256_cmpgt_epi32(offset[b], _mm256_set1_epi32(7)));
            }
            const float* window = table + base;
            if (span == 0)
                body([&](std::int32_t k, int) { return _mm256_broadcast_ss(window + k * kLevelStride); });
            else if (span < 8)
                body([&](std::int32_t k, int b) {
                    return _mm256_permutevar8x32_ps(_mm256_loadu_ps(window + k * kLevelStride), offset[b]);
                });
            else
                body([&](std::int32_t k, int b) {
                    const __m256 first = _mm256_permutevar8x32_ps(_mm256_loadu_ps(window + k * kLevelStride), offset[b]);
                    const __m256 second = _mm256_permutevar8x32_ps(_mm256_loadu_ps(window + k * kLevelStride + 8), offset[b]);
                    return _mm256_blendv_ps(first, second, upper[b]);
                });
            return;
        }
        // Two clusters of close levels, as where a flat region meets a busy
        // one: every index within 8 of the smallest or of the largest.
        const __m128i from_low = _mm_subs_epu8(bytes, _mm_set1_epi8(static_cast<char>(base)));
        const __m128i to_high = _mm_subs_epu8(_mm_set1_epi8(static_cast<char>(base + span)), bytes);
        const __m128i seven = _mm_set1_epi8(7);
        const __m128i near_either = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(from_low, seven), seven),
                                                 _mm_cmpeq_epi8(_mm_max_epu8(to_high, seven), seven));
        if (_mm_movemask_epi8(near_either) == 0xFFFF) {
            const int top = base + span - 7;
            __m256i low_offset[Blocks], high_offset[Blocks];
            __m256 high[Blocks];
            for (int b = 0; b < Blocks; ++b) {
                low_offset[b] = _mm256_sub_epi32(index[b], _mm256_set1_epi32(base));
                high_offset[b] = _mm256_sub_epi32(index[b], _mm256_set1_epi32(top));
                high[b] = _mm256_castsi256_ps(_mm256_cmpgt_epi32(low_offset[b], _mm256_set1_epi32(7)));
            }
            body([&](std::int32_t k, int b) {
                const __m256 low_weights =
                    _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + base + k * kLevelStride), low_offset[b]);
                const __m256 high_weights =
                    _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + top + k * kLevelStride), high_offset[b]);
                return _mm256_blendv_ps(low_weights, high_weights, high[b]);
            });
            return;
        }
        __m256 weights[Blocks][kKernelTaps];
        for (int b = 0; b < Blocks; ++b)
            gl_weights_of(_mm256_i32gather_ps(table + kLevelOrderRow, index[b], 4), weights[b]);
        body([&](std::int32_t k, int b) { return weights[b][k]; });
    }

    // w[i] = (((alpha - i) + 1) * -w[i-1]) / i lane by lane, as gl_weights.
    // Dividing by 2, 4 or 8 and multiplying by their exact inverses round
    // the same real number, so those divisions become products.
    static void gl_weights_of(__m256 alpha, __m256* w)
    {
        const __m256 sign = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
        w[0] = one;
        for (std::int32_t i = 1; i < kKernelTaps; ++i) {
            const __m256 fi = _mm256_set1_ps(static_cast<float>(i));
            const __m256 product = _mm256_mul_ps(_mm256_add_ps(_mm256_sub_ps(alpha, fi), one), _mm256_xor_ps(w[i - 1], sign));
            if (i == 1)
                w[i] = product;
            else if (i == 2 || i == 4 || i == 8)
                w[i] = _mm256_mul_ps(product, _mm256_set1_ps(1.0f / static_cast<float>(i)));
            else
                w[i] = _mm256_div_ps(product, fi);
        }
    }

    static void store_int_bytes(std::uint8_t* out, __m256i i32)
    {
        const __m128i i16 = _mm_packus_epi32(_mm256_castsi256_si128(i32), _mm256_extracti128_si256(i32, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(i16, i16));
    }
    // Whole numbers 0 .. 255 to bytes.
    static void store_bytes(std::uint8_t* out, F v) { store_int_bytes(out, _mm256_cvttps_epi32(v)); }
    // Whole numbers below 2^31 in magnitude to their lowest byte.
    static void store_low_bytes(std::uint8_t* out, F v)
    {
        store_int_bytes(out, _mm256_and_si256(_mm256_cvttps_epi32(v), _mm256_set1_epi32(0xFF)));
    }
};

} // namespace

// constexpr: initialised at compile time, so no code of this file runs at start-up.
extern constexpr KernelPath kAvx2Path = simd_path<Avx2>("avx2");

} // namespace fracenhance::kernels
