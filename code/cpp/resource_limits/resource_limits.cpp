#include "resource_limits/resource_limits.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fracenhance::limits {

namespace {

// A few seconds for opening the file and reading any header, plus one
// second per million pixels: far slower than any of the decoder's formats.
constexpr std::int64_t kCpuBaseSeconds = 2;
constexpr std::int64_t kPixelsPerCpuSecond = 1000000;
// The child may be descheduled on a busy machine; the wall bound is twice
// its CPU allowance plus a margin.
constexpr std::int64_t kWallMarginSeconds = 3;
constexpr std::int64_t kNsPerSecond = 1000000000;

// Any team up to this size is used as requested; larger ones up to this
// many per CPU of the affinity mask.
constexpr int kThreadsAlwaysAllowed = 256;
constexpr int kThreadsPerCpu = 8;

} // namespace

bool fits_pixel_count(std::int32_t width, std::int32_t height)
{
    return width > 0 && height > 0 && std::int64_t{width} * height <= kMaxPixels;
}

std::uint64_t run_memory_need(std::int64_t pixels, bool adaptive, int depth)
{
    const std::uint64_t per_pixel = (adaptive ? kAdaptiveRunBytesPerPixel : kFixedRunBytesPerPixel) +
                                    (depth == 16 ? kWordRunExtraBytesPerPixel : 0);
    return kRunBaseBytes + per_pixel * static_cast<std::uint64_t>(pixels > 0 ? pixels : 0);
}

std::uint64_t thread_memory_need(std::int32_t width, int threads, bool adaptive)
{
    if (!adaptive || threads < 1)
        return 0;
    const std::uint64_t columns = static_cast<std::uint64_t>(std::max(width, 0)) + 14;
    return static_cast<std::uint64_t>(threads) * (kAdaptiveThreadBytes + kAdaptiveThreadBytesPerColumn * columns);
}

std::uint64_t parse_mem_available(const std::string& meminfo)
{
    const char* key = "MemAvailable:";
    std::size_t at = meminfo.find(key);
    // The key must start a line.
    while (at != std::string::npos && at > 0 && meminfo[at - 1] != '\n')
        at = meminfo.find(key, at + 1);
    if (at == std::string::npos)
        return 0;
    const char* text = meminfo.c_str() + at + std::strlen(key);
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(text, &end, 10);
    if (end == text || std::strncmp(end, " kB", 3) != 0 || kib > (UINT64_MAX >> 10))
        return 0;
    return static_cast<std::uint64_t>(kib) << 10;
}

int thread_team_cap(int requested, int thread_limit, int cpus)
{
    const int useful = std::max(kThreadsAlwaysAllowed, kThreadsPerCpu * std::max(cpus, 1));
    return std::max(1, std::min({requested, thread_limit, useful}));
}

std::int64_t decode_cpu_seconds(std::int64_t pixels)
{
    return kCpuBaseSeconds + (pixels + kPixelsPerCpuSecond - 1) / kPixelsPerCpuSecond;
}

std::int64_t decode_wall_ns(std::int64_t pixels)
{
    return (2 * decode_cpu_seconds(pixels) + kWallMarginSeconds) * kNsPerSecond;
}

std::uint64_t decode_address_space(std::int64_t pixels, std::uint64_t file_size,
                                   std::uint64_t memory_available)
{
    std::uint64_t image = kDecodeBytesPerPixel * static_cast<std::uint64_t>(std::max<std::int64_t>(pixels, 0));
    if (memory_available > 0)
        image = std::min(image, memory_available);
    return kDecodeBaseBytes + 2 * file_size + image;
}

std::int64_t monotonic_ns()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

} // namespace fracenhance::limits
