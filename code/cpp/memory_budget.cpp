/*
 * Estimates a run's peak memory from its pixel count and finds how much the kernel reports as
 * available. memory_available reads /proc/meminfo to its end and parse_mem_available extracts the
 * figure; both return 0 on failure.
 */
#include "memory_budget.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::uint64_t run_memory_need(std::int64_t pixels, bool adaptive)
{
    const std::uint64_t per_pixel = adaptive ? kAdaptiveRunBytesPerPixel : kFixedRunBytesPerPixel;
    // A negative count is taken as 0, since the cast would make it huge.
    return kRunBaseBytes + per_pixel * static_cast<std::uint64_t>(pixels > 0 ? pixels : 0);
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
    // A count above UINT64_MAX >> 10 would lose its top bits in the shift to bytes; 2048 kB gives
    // 2097152.
    if (end == text || std::strncmp(end, " kB", 3) != 0 || kib > (UINT64_MAX >> 10))
        return 0;
    return static_cast<std::uint64_t>(kib) << 10;
}

std::uint64_t memory_available()
{
    std::FILE* file = std::fopen("/proc/meminfo", "r");
    if (!file)
        return 0;
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);
    return parse_mem_available(text);
}
