#include <fracenhance/image.hpp>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace fracenhance {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

} // namespace

void* detail::allocate_plane_memory(std::size_t bytes)
{
    if (bytes < 2 * kHugePage) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p)
            throw std::bad_alloc();
        return p;
    }
    if (bytes > std::numeric_limits<std::size_t>::max() - kHugePage)
        throw std::bad_alloc();
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE); // advice only: no huge pages is no error
#endif
    return p;
}

void detail::free_plane_memory(void* p, std::size_t) noexcept
{
    std::free(p);
}

std::size_t plane_size(std::int32_t width, std::int32_t height)
{
    const std::int64_t count = std::int64_t{width} * height;
    if (count < 0 || count > kMaxPixels)
        throw std::length_error("plane size does not fit a signed 32-bit count");
    return static_cast<std::size_t>(count);
}

std::int32_t reflect_index(std::int32_t i, std::int32_t n)
{
    if (i >= 0 && i < n)
        return i;
    if (n == 1)
        return 0;
    // Mirror without repeating the edge sample, continued periodically so
    // that taps reaching past an image narrower than the filter still land
    // inside. For one mirror this is -i or 2n - 2 - i.
    const std::int64_t period = 2 * std::int64_t{n} - 2;
    std::int64_t m = i % period;
    if (m < 0)
        m += period;
    return static_cast<std::int32_t>(m < n ? m : period - m);
}

} // namespace fracenhance
