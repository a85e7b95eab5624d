// The memory a run needs and the memory the machine has, so that a run that
// cannot fit is refused before it starts instead of being killed by the
// kernel once its pages are touched.
#pragma once

#include <cstdint>
#include <string>

// Peak bytes per pixel of a whole run of each mode, all buffers it holds at
// once: the input plane (4) and bytes (1), the enhancement's planes (fixed:
// four float differences and their magnitude; adaptive: the variance and
// order maps, the per-level differences, the accumulated differences and
// the magnitude), then the result with its floats and the encoded PNG.
// The reliability tests hold them against the measured peak of real runs;
// update them whenever the enhancements' buffers change.
constexpr std::uint64_t kFixedRunBytesPerPixel = 28;
constexpr std::uint64_t kAdaptiveRunBytesPerPixel = 52;
// What a run holds whatever its size: code, libraries, thread stacks.
constexpr std::uint64_t kRunBaseBytes = std::uint64_t{32} << 20;

// Estimated peak of a run over that many pixels.
std::uint64_t run_memory_need(std::int64_t pixels, bool adaptive);

// MemAvailable of /proc/meminfo in bytes, 0 when it cannot be read.
std::uint64_t memory_available();

// MemAvailable from the text of /proc/meminfo, in bytes; 0 when absent.
std::uint64_t parse_mem_available(const std::string& meminfo);
