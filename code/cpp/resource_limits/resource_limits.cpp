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

std::uint64_t run_memory_need(std::int64_t pixels, bool adaptive)
{
    const std::uint64_t per_pixel = adaptive ? kAdaptivePlaneBytesPerPixel : kFixedPlaneBytesPerPixel;
    return kRunBaseBytes + per_pixel * static_cast<std::uint64_t>(pixels > 0 ? pixels : 0);
}

TileSize file_tile_size(std::int32_t width, std::int32_t height)
{
    TileSize size;
    size.width = std::max(1, std::min(width, kTileColumns));
    size.height = std::max(1, std::min(height, kTilePixels / size.width));
    return size;
}

std::int32_t png_strip_rows(std::uint64_t row_bytes, std::int32_t height)
{
    // Each row of the file starts with its filter byte.
    const std::uint64_t rows = kPngStripBytes / (row_bytes + 1);
    const auto all = static_cast<std::uint64_t>(std::max(height, 1));
    return static_cast<std::int32_t>(std::max<std::uint64_t>(1, std::min(rows, all)));
}

std::int32_t file_band_rows(std::int32_t width, std::int32_t height, int threads, std::size_t sample_bytes)
{
    const std::int64_t tile_rows = file_tile_size(width, height).height;
    const std::int64_t strip_rows =
        png_strip_rows(static_cast<std::uint64_t>(std::max(width, 1)) * sample_bytes, height);
    const std::int64_t wanted = strip_rows * std::max(threads, 1);
    const std::int64_t rows = (wanted + tile_rows - 1) / tile_rows * tile_rows;
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(rows, height)));
}

std::uint64_t file_threads_memory_need(std::int32_t width, std::int32_t height, int threads, bool adaptive,
                                       int depth)
{
    width = std::max(width, 1);
    height = std::max(height, 1);
    const std::uint64_t team = static_cast<std::uint64_t>(std::max(threads, 1));

    const TileSize tile = file_tile_size(width, height);
    const std::uint64_t tiles = static_cast<std::uint64_t>((width - 1) / tile.width + 1) *
                                static_cast<std::uint64_t>((height - 1) / tile.height + 1);
    const std::uint64_t halo_area =
        (static_cast<std::uint64_t>(tile.width) + 16) * (static_cast<std::uint64_t>(tile.height) + 11);
    // Over the halo area: the samples and their mirrored copy (4 + 4); over
    // it too, for short: the magnitudes (4) and their stretched result (at
    // most 2), in adaptive mode the orders (4) and their levels (1).
    const std::uint64_t tile_bytes = halo_area * (adaptive ? 19 : 14) + kTileThreadBytes;
    const std::uint64_t enhancing = std::min(team, tiles) * tile_bytes;
    // The histograms of the median search come before the bands; their
    // room, freed, stays with the thread's allocator for what follows.
    const std::uint64_t counting = adaptive ? std::min(team, tiles) * (std::uint64_t{8} << 16) : 0;

    const std::uint64_t row_bytes = static_cast<std::uint64_t>(width) * (depth == 16 ? 2 : 1);
    const std::int32_t rows = png_strip_rows(row_bytes, height);
    const std::uint64_t strips = static_cast<std::uint64_t>((height - 1) / rows + 1);
    const std::uint64_t strip_bytes = static_cast<std::uint64_t>(rows) * (row_bytes + 1);
    const std::uint64_t encoding = std::min(team, strips) * (2 * strip_bytes + kEncoderThreadBytes);
    // The band of the result being made, and the rows of the strip that
    // the encoder holds open.
    const std::uint64_t sample_bytes = depth == 16 ? 2 : 1;
    const std::uint64_t band =
        static_cast<std::uint64_t>(file_band_rows(width, height, threads, sample_bytes)) * row_bytes +
        static_cast<std::uint64_t>(rows) * row_bytes;
    return kFirstThreadBytes + std::max(counting + enhancing, band + std::max(enhancing, encoding));
}

std::uint64_t file_run_memory_need(std::int32_t width, std::int32_t height, int threads, bool adaptive, int depth)
{
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max<std::int64_t>(std::int64_t{width} * height, 0));
    const std::uint64_t per_pixel = (adaptive ? kAdaptiveRunBytesPerPixel : kFixedRunBytesPerPixel) +
                                    (depth == 16 ? kWordRunExtraBytesPerPixel : 0);
    return kRunBaseBytes + per_pixel * pixels + file_threads_memory_need(width, height, threads, adaptive, depth);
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

std::int64_t decode_cpu_seconds(std::int64_t pixels, std::uint64_t file_size, std::uint64_t pixels_per_byte)
{
    if (file_size > 0 && pixels_per_byte > 0 && file_size <= static_cast<std::uint64_t>(kMaxPixels)) {
        const std::uint64_t honest = file_size * pixels_per_byte;
        if (honest < static_cast<std::uint64_t>(pixels))
            pixels = static_cast<std::int64_t>(honest);
    }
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
