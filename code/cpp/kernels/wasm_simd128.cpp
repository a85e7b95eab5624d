// The row kernels in WebAssembly's 128-bit SIMD, four pixels a vector: the
// path of the browser build, where SIMD is chosen when compiling (the
// module either validates with it or not at all).
//
// WebAssembly's min and max propagate NaN and order the zeros; the path
// takes the pseudo-minimum and pseudo-maximum instead, operands swapped, so
// each returns its second operand for NaN and for equal values, as the
// simd.hpp kernels expect. Its float-to-int conversion saturates and turns
// NaN into 0; to_int maps NaN to INT_MIN as the x86 conversions do, so a
// NaN level still lies outside every window.
#include "kernels/simd.hpp"

#include <wasm_simd128.h>

namespace fracenhance::kernels {
namespace {

struct WasmSimd128 {
    using F = v128_t;
    using I = v128_t;
    static constexpr std::int32_t lanes = 4;
    static constexpr std::int32_t tap_base = kReach; // see square_sums

    static F load(const float* p) { return wasm_v128_load(p); }
    static void store(float* p, F v) { wasm_v128_store(p, v); }
    static F set1(float v) { return wasm_f32x4_splat(v); }
    static F broadcast(const float* p) { return wasm_v128_load32_splat(p); }
    static F zero() { return wasm_f32x4_const_splat(0.0f); }
    static F add(F a, F b) { return wasm_f32x4_add(a, b); }
    static F sub(F a, F b) { return wasm_f32x4_sub(a, b); }
    static F mul(F a, F b) { return wasm_f32x4_mul(a, b); }
    static F div(F a, F b) { return wasm_f32x4_div(a, b); }
    static F sqrt(F a) { return wasm_f32x4_sqrt(a); }
    // a < b ? a : b and a > b ? a : b: b when either is NaN.
    static F min(F a, F b) { return wasm_f32x4_pmin(b, a); }
    static F max(F a, F b) { return wasm_f32x4_pmax(b, a); }
    static F equal(F a, F b) { return wasm_f32x4_eq(a, b); }
    static F greater_equal(F a, F b) { return wasm_f32x4_ge(a, b); }
    static F less_equal(F a, F b) { return wasm_f32x4_le(a, b); }
    static F greater(F a, F b) { return wasm_f32x4_gt(a, b); }
    static F less(F a, F b) { return wasm_f32x4_lt(a, b); }
    static bool all(F mask) { return wasm_i32x4_bitmask(mask) == 0xF; }
    static int mask_bits(F mask) { return static_cast<int>(wasm_i32x4_bitmask(mask)); }
    // Writes the lanes of x set in mask to out[0 ..], in lane order, and
    // nothing past them; returns how many.
    static std::int32_t compress_store(F x, int mask, float* out)
    {
        float values[4];
        wasm_v128_store(values, x);
        std::int32_t count = 0;
        for (int lane = 0; lane < 4; ++lane)
            if (mask >> lane & 1)
                out[count++] = values[lane];
        return count;
    }
    static F both(F a, F b) { return wasm_v128_and(a, b); }
    static F select(F mask, F a, F b) { return wasm_v128_bitselect(a, b, mask); }
    // Exact for every value: whole numbers stay, the fraction is dropped.
    static F truncate(F a) { return wasm_f32x4_trunc(a); }
    // The nearest whole number, halves to even.
    static F nearest(F a) { return wasm_f32x4_nearest(a); }
    static I set1_int(std::int32_t v) { return wasm_i32x4_splat(v); }
    // Whole numbers to int; beyond the int range the lane saturates, NaN
    // gives INT_MIN.
    static I to_int(F a)
    {
        return wasm_v128_bitselect(wasm_i32x4_trunc_sat_f32x4(a), wasm_i32x4_splat(INT32_MIN), wasm_f32x4_eq(a, a));
    }
    static I int_or(I a, I b) { return wasm_v128_or(a, b); }
    static I int_and(I a, I b) { return wasm_v128_and(a, b); }
    static I int_sub(I a, I b) { return wasm_i32x4_sub(a, b); }
    static I int_add(I a, I b) { return wasm_i32x4_add(a, b); }
    static I as_int(F mask) { return mask; }
    static void store_int(std::int32_t* p, I a) { wasm_v128_store(p, a); }
    static I int_greater(I a, I b) { return wasm_i32x4_gt(a, b); }
    static bool int_any(I a) { return wasm_v128_any_true(a); }

    // w[k - 1] = the weight of tap k for each of the four pixels from
    // level on: their table rows, transposed in two halves.
    static void level_weights(const float* table, const std::uint8_t* level, F* w)
    {
        for (int half = 0; half < 2; ++half) {
            const F r0 = wasm_v128_load(table + kLevelRow * level[0] + 4 * half);
            const F r1 = wasm_v128_load(table + kLevelRow * level[1] + 4 * half);
            const F r2 = wasm_v128_load(table + kLevelRow * level[2] + 4 * half);
            const F r3 = wasm_v128_load(table + kLevelRow * level[3] + 4 * half);
            const F t0 = wasm_i32x4_shuffle(r0, r1, 0, 4, 1, 5);
            const F t1 = wasm_i32x4_shuffle(r2, r3, 0, 4, 1, 5);
            const F t2 = wasm_i32x4_shuffle(r0, r1, 2, 6, 3, 7);
            const F t3 = wasm_i32x4_shuffle(r2, r3, 2, 6, 3, 7);
            w[4 * half] = wasm_i32x4_shuffle(t0, t1, 0, 1, 4, 5);
            w[4 * half + 1] = wasm_i32x4_shuffle(t0, t1, 2, 3, 6, 7);
            w[4 * half + 2] = wasm_i32x4_shuffle(t2, t3, 0, 1, 4, 5);
            w[4 * half + 3] = wasm_i32x4_shuffle(t2, t3, 2, 3, 6, 7);
        }
    }

    static void store_int_bytes(std::uint8_t* out, I i32)
    {
        const I i16 = wasm_i16x8_narrow_i32x4(i32, i32);
        const std::int32_t four = wasm_i32x4_extract_lane(wasm_u8x16_narrow_i16x8(i16, i16), 0);
        __builtin_memcpy(out, &four, 4);
    }
    // Whole numbers 0 .. 2^23 to int: added to 2^23 they are exact and
    // make the low bits of its pattern. Two instructions, where the
    // saturating conversion costs a sequence of them on x86.
    static I small_whole_to_int(F v)
    {
        return wasm_i32x4_sub(wasm_f32x4_add(v, wasm_f32x4_splat(8388608.0f)), wasm_i32x4_splat(0x4B000000));
    }
    // Whole numbers 0 .. 255 to bytes.
    static void store_bytes(std::uint8_t* out, F v) { store_int_bytes(out, small_whole_to_int(v)); }
    // The same for four vectors, 16 bytes in lane order.
    static void store_bytes4(std::uint8_t* out, F a, F b, F c, F d)
    {
        const I ab = wasm_i16x8_narrow_i32x4(small_whole_to_int(a), small_whole_to_int(b));
        const I cd = wasm_i16x8_narrow_i32x4(small_whole_to_int(c), small_whole_to_int(d));
        wasm_v128_store(out, wasm_u8x16_narrow_i16x8(ab, cd));
    }
    // Whole numbers below 2^31 in magnitude to their lowest byte.
    static void store_low_bytes(std::uint8_t* out, F v)
    {
        store_int_bytes(out, wasm_v128_and(wasm_i32x4_trunc_sat_f32x4(v), wasm_i32x4_splat(0xFF)));
    }
    // The lowest bytes of a's lanes, then b's, to out[0 .. 7].
    static void store_low_bytes_of_two(std::uint8_t* out, I a, I b)
    {
        const I byte = wasm_i32x4_splat(0xFF);
        const I words = wasm_i16x8_narrow_i32x4(wasm_v128_and(a, byte), wasm_v128_and(b, byte));
        const std::int64_t eight = wasm_i64x2_extract_lane(wasm_u8x16_narrow_i16x8(words, words), 0);
        __builtin_memcpy(out, &eight, 8);
    }
};

} // namespace

// constexpr: initialised at compile time, so no code of this file runs at start-up.
extern constexpr KernelPath kWasmSimd128Path = simd_path<WasmSimd128>("wasm-simd128");

} // namespace fracenhance::kernels
