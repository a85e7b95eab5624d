// The memory a run needs and the memory the machine has, so that a run that
// cannot fit is refused before it starts instead of being killed by the
// kernel once its pages are touched.
#pragma once

#include <cstdint>
#include <string>

// Peak bytes per pixel of a whole run of each mode, all buffers it holds at
// once: the input plane (4) and bytes (1), the enhancement's planes (fixed:
// the magnitude plane (4); adaptive: the variance plane, which later holds
// the magnitudes (4), and a level byte per pixel (1)), then the result (1),
// plus a byte of slack for the encoded PNG and the allocator's rounding.
// The reliability tests hold them against the measured peak of real runs;
// update them whenever the enhancements' buffers change.
constexpr std::uint64_t kFixedRunBytesPerPixel = 11;
constexpr std::uint64_t kAdaptiveRunBytesPerPixel = 12;
// What a run holds whatever its size: code, libraries, thread stacks.
constexpr std::uint64_t kRunBaseBytes = std::uint64_t{32} << 20;

// Estimated peak of a run over that many pixels.
std::uint64_t run_memory_need(std::int64_t pixels, bool adaptive);

// MemAvailable of /proc/meminfo in bytes, 0 when it cannot be read.
std::uint64_t memory_available();

// MemAvailable from the text of /proc/meminfo, in bytes; 0 when absent.
std::uint64_t parse_mem_available(const std::string& meminfo);
