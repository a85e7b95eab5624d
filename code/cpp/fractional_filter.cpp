#include "fractional_filter.hpp"

#include "filter_kernels.hpp"

#include <omp.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

} // namespace

void* allocate_plane_memory(std::size_t bytes)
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

void free_plane_memory(void* p, std::size_t) noexcept
{
    std::free(p);
}

std::size_t plane_size(std::int32_t width, std::int32_t height)
{
    const std::int64_t count = std::int64_t{width} * height;
    if (count < 0 || count > std::numeric_limits<std::int32_t>::max())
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

Weights gl_weights(float alpha, std::int32_t count)
{
    Weights w(static_cast<std::size_t>(count), 0.0f);
    w[0] = 1.0f;
    for (std::int32_t i = 1; i < count; ++i) {
        const float fi = static_cast<float>(i);
        w[static_cast<std::size_t>(i)] = (((alpha - fi) + 1.0f) * -w[static_cast<std::size_t>(i - 1)]) / fi;
    }
    return w;
}

TapRows tap_rows(const float* src, std::int32_t width, std::int32_t height, std::int32_t y)
{
    TapRows r{};
    r.width = width;
    for (std::int32_t k = 0; k < kKernelTaps; ++k)
        r.rows[k] = src + static_cast<std::ptrdiff_t>(reflect_index(y - k, height)) * width;
    return r;
}

namespace {

struct Step {
    std::int32_t dx, dy;
};

Step direction_step(Direction direction)
{
    switch (direction) {
    case Direction::Left: return {-1, 0};
    case Direction::Up: return {0, -1};
    case Direction::UpLeft: return {-1, -1};
    case Direction::UpRight: return {+1, -1};
    }
    return {0, 0};
}

// Any tap count: every tap through reflect_index.
void difference_any_taps(const Plane& src, Plane& out, std::int32_t width, std::int32_t height,
                         const Weights& weights, Direction direction)
{
    const Step step = direction_step(direction);
    const auto taps = static_cast<std::int32_t>(weights.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (std::int32_t k = 0; k < taps; ++k) {
                const std::int32_t column = reflect_index(x + k * step.dx, width);
                const std::int32_t row = reflect_index(y + k * step.dy, height);
                sum = sum + src[static_cast<std::size_t>(row * width + column)] * weights[static_cast<std::size_t>(k)];
            }
            out[static_cast<std::size_t>(y * width + x)] = sum;
        }
    }
}

// Blocks of the flat loops over whole planes: large enough to amortise a
// task, small enough to share among threads.
constexpr std::int32_t kBlock = 1 << 16;

struct Range {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
};

Range merge(const std::vector<Range>& parts)
{
    Range all;
    for (const Range& p : parts) {
        all.lo = p.lo < all.lo ? p.lo : all.lo;
        all.hi = p.hi > all.hi ? p.hi : all.hi;
    }
    return all;
}

// Below this range every byte is 0: a flat image is black.
constexpr float kFlatRange = 1e-8f;

} // namespace

void directional_difference(const Plane& src, Plane& out, std::int32_t width, std::int32_t height,
                            const Weights& weights, Direction direction)
{
    out.resize(plane_size(width, height));
    if (static_cast<std::int32_t>(weights.size()) != kKernelTaps) {
        difference_any_taps(src, out, width, height, weights, direction);
        return;
    }
    const FilterKernels& kernels = filter_kernels();
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int32_t y = 0; y < height; ++y)
        kernels.difference_row(tap_rows(src.data(), width, height, y), weights.data(), direction, 0, width,
                               out.data() + static_cast<std::ptrdiff_t>(y) * width);
}

Plane directional_magnitude(const Plane& d0, const Plane& d1, const Plane& d2, const Plane& d3)
{
    Plane m(d0.size());
    const auto n = static_cast<std::int64_t>(m.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::size_t>(i);
        float s = d0[j] * d0[j] + d1[j] * d1[j];
        s = s + d2[j] * d2[j];
        s = s + d3[j] * d3[j];
        m[j] = std::sqrt(s);
    }
    return m;
}

BytePlane normalize_to_bytes(const Plane& values)
{
    // Non-finite values (NaN, infinities: an order so large that the weights
    // overflow) take no part in the minimum and maximum and become 0, as does
    // any value whose scaled position is not a number; only finite values
    // are stretched.
    const FilterKernels& kernels = filter_kernels();
    const auto n = static_cast<std::int64_t>(values.size());
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<Range> parts(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t begin = b * kBlock;
        const auto size = static_cast<std::int32_t>(std::min<std::int64_t>(kBlock, n - begin));
        Range& part = parts[static_cast<std::size_t>(b)];
        kernels.finite_min_max(values.data() + begin, size, part.lo, part.hi);
    }
    const Range all = merge(parts);

    const float range = all.hi - all.lo;
    if (!(range > kFlatRange))
        return BytePlane(values.size(), 0);
    BytePlane bytes(values.size()); // every byte is written below
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t begin = b * kBlock;
        const auto size = static_cast<std::int32_t>(std::min<std::int64_t>(kBlock, n - begin));
        kernels.stretch_row(values.data() + begin, size, all.lo, range, bytes.data() + begin);
    }
    return bytes;
}

namespace {

// Nine rows of a 512-column strip take 18 KiB, inside every L1 data cache;
// whole rows of a wide image would be served from L2 at a third of the speed.
constexpr std::int32_t kStripWidth = 512;
// Each band reloads the eight rows above it, so bands are not too short.
constexpr std::int32_t kBandHeight = 32;

// Calls visit(y, begin, end) for every strip of every row, bands of rows in
// parallel, strips of a band left to right, rows of a strip top to bottom.
template <class Visit>
void for_each_strip(std::int32_t width, std::int32_t height, const Visit& visit)
{
    const std::int32_t bands = (height + kBandHeight - 1) / kBandHeight;
#pragma omp for schedule(dynamic)
    for (std::int32_t band = 0; band < bands; ++band) {
        const std::int32_t top = band * kBandHeight;
        const std::int32_t bottom = std::min(height, top + kBandHeight);
        for (std::int32_t begin = 0; begin < width; begin += kStripWidth) {
            const std::int32_t end = std::min(width, begin + kStripWidth);
            for (std::int32_t y = top; y < bottom; ++y)
                visit(y, begin, end);
        }
    }
}

} // namespace

BytePlane stretch_magnitudes(std::int32_t width, std::int32_t height, const MagnitudeStrip& magnitudes,
                             Plane storage)
{
    const FilterKernels& kernels = filter_kernels();
    const std::size_t n = plane_size(width, height);
    Plane magnitude = std::move(storage);
    magnitude.resize(n);
    std::vector<Range> parts(static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        Range part;
        for_each_strip(width, height, [&](std::int32_t y, std::int32_t begin, std::int32_t end) {
            float* row = magnitude.data() + static_cast<std::ptrdiff_t>(y) * width;
            magnitudes(y, begin, end, row);
            kernels.finite_min_max(row + begin, end - begin, part.lo, part.hi);
        });
        parts[static_cast<std::size_t>(omp_get_thread_num())] = part;
    }
    const Range all = merge(parts);
    const float range = all.hi - all.lo;
    if (!(range > kFlatRange))
        return BytePlane(n, 0);
    BytePlane bytes(n);
#pragma omp parallel
    for_each_strip(width, height, [&](std::int32_t y, std::int32_t begin, std::int32_t end) {
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) * width;
        kernels.stretch_row(magnitude.data() + row + begin, end - begin, all.lo, range, bytes.data() + row + begin);
    });
    return bytes;
}

BytePlane enhance_fixed(const Plane& src, std::int32_t width, std::int32_t height, float alpha,
                        std::int32_t count)
{
    const Weights weights = gl_weights(alpha, count);
    if (count != kKernelTaps) {
        Plane left, up, up_left, up_right;
        directional_difference(src, left, width, height, weights, Direction::Left);
        directional_difference(src, up, width, height, weights, Direction::Up);
        directional_difference(src, up_left, width, height, weights, Direction::UpLeft);
        directional_difference(src, up_right, width, height, weights, Direction::UpRight);
        return normalize_to_bytes(directional_magnitude(left, up, up_left, up_right));
    }
    const FilterKernels& kernels = filter_kernels();
    return stretch_magnitudes(width, height, [&](std::int32_t y, std::int32_t begin, std::int32_t end, float* out) {
        kernels.magnitude_row(tap_rows(src.data(), width, height, y), weights.data(), begin, end, out);
    }, Plane());
}
