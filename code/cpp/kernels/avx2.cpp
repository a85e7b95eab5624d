// The row kernels in AVX2, eight pixels a vector. This file alone is
// compiled with -mavx2; it is only entered after the CPU reported AVX2. It
// holds no inline function that other files share, so no AVX2 code can
// stand in for baseline code at link time.
#include "kernels/simd.hpp"

#include <immintrin.h>

namespace fracenhance::kernels {
namespace {

// For each 8-bit lane mask, the indices of its set lanes, lowest first: the
// permutation that packs those lanes to the front.
struct PackIndices {
    alignas(32) std::int32_t index[256][8];
};

constexpr PackIndices make_pack_indices()
{
    PackIndices t{};
    for (int mask = 0; mask < 256; ++mask) {
        int c = 0;
        for (int lane = 0; lane < 8; ++lane)
            if (mask >> lane & 1)
                t.index[mask][c++] = lane;
    }
    return t;
}

constexpr PackIndices kPackIndices = make_pack_indices();

struct Avx2 {
    using F = __m256;
    using I = __m256i;
    static constexpr std::int32_t lanes = 8;
    static constexpr std::int32_t tap_base = 0; // see square_sums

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
    // b when either is NaN: the min/max kernel passes NaN over by it.
    static F min(F a, F b) { return _mm256_min_ps(a, b); }
    static F max(F a, F b) { return _mm256_max_ps(a, b); }
    static F equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static F greater_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static F less_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static F greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static F less(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static bool all(F mask) { return _mm256_movemask_ps(mask) == 0xFF; }
    static int mask_bits(F mask) { return _mm256_movemask_ps(mask); }
    // Writes the lanes of x set in mask to out[0 ..], in lane order, and
    // nothing past them; returns how many.
    static std::int32_t compress_store(F x, int mask, float* out)
    {
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackIndices.index[mask]));
        const int count = __builtin_popcount(static_cast<unsigned>(mask));
        const __m256i first = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(out, first, _mm256_permutevar8x32_ps(x, order));
        return count;
    }
    static F both(F a, F b) { return _mm256_and_ps(a, b); }
    static F select(F mask, F a, F b) { return _mm256_blendv_ps(b, a, mask); }
    static F truncate(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    // The nearest whole number, halves to even.
    static F nearest(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    static I set1_int(std::int32_t v) { return _mm256_set1_epi32(v); }
    // Whole numbers to int; beyond the int range the lane is INT_MIN.
    static I to_int(F a) { return _mm256_cvttps_epi32(a); }
    static I int_or(I a, I b) { return _mm256_or_si256(a, b); }
    static I int_and(I a, I b) { return _mm256_and_si256(a, b); }
    static I int_sub(I a, I b) { return _mm256_sub_epi32(a, b); }
    static I int_add(I a, I b) { return _mm256_add_epi32(a, b); }
    static I as_int(F mask) { return _mm256_castps_si256(mask); }
    static void store_int(std::int32_t* p, I a) { _mm256_storeu_si256(reinterpret_cast<I*>(p), a); }
    static I int_greater(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
    static bool int_any(I a) { return !_mm256_testz_si256(a, a); }

    // w[k - 1] = the weight of tap k for each of the eight pixels from
    // level on: their table rows, transposed.
    static void level_weights(const float* table, const std::uint8_t* level, F* w)
    {
        F row[8];
        for (int i = 0; i < 8; ++i)
            row[i] = _mm256_load_ps(table + kLevelRow * level[i]);
        const F t0 = _mm256_unpacklo_ps(row[0], row[1]), t1 = _mm256_unpackhi_ps(row[0], row[1]);
        const F t2 = _mm256_unpacklo_ps(row[2], row[3]), t3 = _mm256_unpackhi_ps(row[2], row[3]);
        const F t4 = _mm256_unpacklo_ps(row[4], row[5]), t5 = _mm256_unpackhi_ps(row[4], row[5]);
        const F t6 = _mm256_unpacklo_ps(row[6], row[7]), t7 = _mm256_unpackhi_ps(row[6], row[7]);
        const F u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const F u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const F u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const F u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        w[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
        w[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
        w[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
        w[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
        w[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
        w[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
        w[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
        w[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
    }

    static void store_int_bytes(std::uint8_t* out, __m256i i32)
    {
        const __m128i i16 = _mm_packus_epi32(_mm256_castsi256_si128(i32), _mm256_extracti128_si256(i32, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(i16, i16));
    }
    // Whole numbers 0 .. 255 to bytes.
    static void store_bytes(std::uint8_t* out, F v) { store_int_bytes(out, _mm256_cvttps_epi32(v)); }
    // The same for four vectors, 32 bytes in lane order.
    static void store_bytes4(std::uint8_t* out, F a, F b, F c, F d)
    {
        // The packs work within each 128-bit half: the doublewords come out
        // as a0-3 b0-3 c0-3 d0-3 a4-7 b4-7 c4-7 d4-7.
        const __m256i ab = _mm256_packus_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
        const __m256i cd = _mm256_packus_epi32(_mm256_cvttps_epi32(c), _mm256_cvttps_epi32(d));
        const __m256i bytes = _mm256_packus_epi16(ab, cd);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, order));
    }
    // Whole numbers below 2^31 in magnitude to their lowest byte.
    static void store_low_bytes(std::uint8_t* out, F v)
    {
        store_int_bytes(out, _mm256_and_si256(_mm256_cvttps_epi32(v), _mm256_set1_epi32(0xFF)));
    }
    // The lowest bytes of a's lanes, then b's, to out[0 .. 15].
    static void store_low_bytes_of_two(std::uint8_t* out, I a, I b)
    {
        const I byte = _mm256_set1_epi32(0xFF);
        const I words = _mm256_packus_epi32(_mm256_and_si256(a, byte), _mm256_and_si256(b, byte));
        // Per 128-bit lane: a0..3 b0..3 twice, then a4..7 b4..7 twice.
        const I bytes = _mm256_packus_epi16(words, words);
        const I ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(ordered));
    }
};

} // namespace

// constexpr: initialised at compile time, so no code of this file runs at start-up.
extern constexpr KernelPath kAvx2Path = simd_path<Avx2>("avx2");

} // namespace fracenhance::kernels
