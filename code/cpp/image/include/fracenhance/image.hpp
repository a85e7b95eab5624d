// The image types shared by every part of fracenhance, and the boundary rule
// of the filter and the variance. Public: installed as <fracenhance/image.hpp>;
// it includes nothing else of fracenhance, so every layer may build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace fracenhance {

// The most elements a plane may hold: width x height is a signed 32-bit
// count, so that every index y * width + x fits a signed 32-bit integer.
constexpr std::int64_t kMaxPixels = 2147483647;

namespace detail {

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

} // namespace detail

// Row-major grey image: element (x, y) at index y * width + x, row 0 at the
// top. Width and height travel beside the container as signed 32-bit
// integers. Input grey values are 0..255 (0..65535 for 16-bit images);
// BytePlane holds enhanced results, WordPlane 16-bit enhanced results.
using Plane = std::vector<float, detail::UninitialisedAllocator<float>>;
using BytePlane = std::vector<std::uint8_t, detail::UninitialisedAllocator<std::uint8_t>>;
using WordPlane = std::vector<std::uint16_t, detail::UninitialisedAllocator<std::uint16_t>>;

// Grünwald–Letnikov weights w[0..n-1], w[0] = 1.
using Weights = std::vector<float>;

// The four filter directions; the values also fix the order in which the
// differences are computed and summed into the magnitude.
enum class Direction : int { Left = 0, Up = 1, UpLeft = 2, UpRight = 3 };

// Element count of a width x height plane. The product must lie in
// 0 .. kMaxPixels; otherwise std::length_error, as a container would raise
// for a negative size.
std::size_t plane_size(std::int32_t width, std::int32_t height);

// Maps coordinate i onto 0..n-1 by mirroring about the edge sample without
// repeating it (-1 -> 1, n -> n - 2). Positions still outside after one
// mirror are mirrored again, i.e. the mirror is periodic with period 2n - 2;
// for n = 1 every position maps to 0. n >= 1.
std::int32_t reflect_index(std::int32_t i, std::int32_t n);

} // namespace fracenhance
