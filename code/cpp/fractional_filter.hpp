// Grünwald–Letnikov fractional differential filter and the image types
// shared by the whole tool. Public: installed as <fracenhance/fractional_filter.hpp>.
//
// Contract of every operation of this library (this header,
// adaptive_order.hpp, quality_measures.hpp):
// - Sizes: a plane of width x height holds exactly width * height elements
//   (plane_size); the caller passes matching sizes, which are not checked.
// - Ownership: inputs are taken by const reference, only read, and not kept
//   after the call; results are new containers that the caller owns.
// - Threads: the heavy loops run on OpenMP's default team inside the call
//   and join before it returns. There is no global state, so independent
//   calls may run at the same time on threads of the caller.
// - Bit-exactness: all image arithmetic is IEEE single precision, every
//   operation rounded on its own in the order written here (no fused
//   multiply-add, no reordered sums), so the results are the same bits for
//   any thread count, any kernel path (scalar, SSE2, AVX2) and any machine.
// - Failures: nothing is reported; an exhausted heap throws std::bad_alloc,
//   and a width x height beyond a signed 32-bit count std::length_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Memory for planes: large blocks are aligned to and marked for 2 MiB
// pages where the system offers them, since first touching a fresh 4 KiB
// page costs about as much as filtering it. Throws std::bad_alloc.
void* allocate_plane_memory(std::size_t bytes);
void free_plane_memory(void* p, std::size_t bytes) noexcept;

// Leaves the elements that a resize or a size-only constructor adds
// uninitialised instead of zero-filling them. Full-size planes are written
// in parallel right after they are made: a zero fill on one thread first
// would only cost time and page faults. Plane(n, 0.0f) still fills.
template <class T>
struct UninitialisedAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(allocate_plane_memory(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_plane_memory(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const UninitialisedAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const UninitialisedAllocator<U>&) const noexcept
    {
        return false;
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Row-major grey image: element (x, y) at index y * width + x, row 0 at the
// top. Width and height travel beside the container as signed 32-bit
// integers. Input grey values are 0..255; BytePlane holds enhanced results.
using Plane = std::vector<float, UninitialisedAllocator<float>>;
using BytePlane = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// Grünwald–Letnikov weights w[0..n-1], w[0] = 1.
using Weights = std::vector<float>;

// The four filter directions; the values also fix the order in which the
// differences are computed and summed into the magnitude.
enum class Direction : int { Left = 0, Up = 1, UpLeft = 2, UpRight = 3 };

// Element count of a width x height plane. The product must fit a signed
// 32-bit integer; otherwise std::length_error, as a container would raise
// for a negative size.
std::size_t plane_size(std::int32_t width, std::int32_t height);

// Maps coordinate i onto 0..n-1 by mirroring about the edge sample without
// repeating it (-1 -> 1, n -> n - 2). Positions still outside after one
// mirror are mirrored again, i.e. the mirror is periodic with period 2n - 2;
// for n = 1 every position maps to 0. n >= 1.
std::int32_t reflect_index(std::int32_t i, std::int32_t n);

// The count Grünwald–Letnikov weights of order alpha: w[0] = 1,
// w[i] = (((alpha - i) + 1) * -w[i-1]) / i. count >= 1 (the tool uses 9).
// Serial.
Weights gl_weights(float alpha, std::int32_t count);

// The fractional difference along one direction: out[y*width+x] = sum over
// taps k of src[tap k position] * w[k], taps in increasing order, tap k
// lying k steps against the direction, mirrored at the edges with
// reflect_index. src holds width x height values; out is the caller's and is
// resized to width x height (it must not be src). Rows run in parallel; the
// bits do not depend on the thread count.
void directional_difference(const Plane& src, Plane& out, std::int32_t width, std::int32_t height,
                            const Weights& weights, Direction direction);

// Per element sqrt(((d0^2 + d1^2) + d2^2) + d3^2), the four differences in
// the order Left, Up, UpLeft, UpRight. All four of one length; returns a
// new plane of that length. Parallel over elements.
Plane directional_magnitude(const Plane& d0, const Plane& d1, const Plane& d2, const Plane& d3);

// Linear stretch of the values onto 0..255, halves rounded away from zero;
// all zeros when the range is not above 1e-8. Values that are not finite
// take no part in the range and give 0. Returns one byte per value; values
// must not be empty. Parallel over blocks; bits independent of threads.
BytePlane normalize_to_bytes(const Plane& values);

// The whole fixed-order enhancement: gl_weights(alpha, count), the four
// directional differences, their magnitude, normalize_to_bytes. src holds
// width x height grey values and is not changed; returns width x height
// bytes, the same bits as those steps done one by one, for any thread count.
// The tool calls it with count 9 and any alpha above 0.
BytePlane enhance_fixed(const Plane& src, std::int32_t width, std::int32_t height, float alpha,
                        std::int32_t count);
