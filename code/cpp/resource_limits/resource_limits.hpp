// Every resource rule of the tool in one place: the pixel count an image may
// have, the memory a run needs against what the machine has, and the CPU,
// wall-clock and address-space bounds of the decoder child, with the clock
// those bounds are measured on. Internal to the tool.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>
#include <string>

namespace fracenhance::limits {

// The pixel-count rule of every image the tool handles: both sides above 0
// and width * height at most kMaxPixels (2^31 - 1).
bool fits_pixel_count(std::int32_t width, std::int32_t height);

// Peak bytes per pixel of a whole run of each mode, all buffers it holds at
// once: the input plane (4) and bytes (1), the enhancement's planes (fixed:
// the magnitude plane (4); adaptive: the order plane, which later holds
// the magnitudes (4), and a level byte per pixel (1)), then the result (1),
// plus a byte of slack for the encoded PNG and the allocator's rounding.
// The end-to-end tests hold them against the measured peak of real runs;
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

// CPU seconds the decoder may spend on an image of that many pixels, and
// the wall-clock bound the parent allows it from the fork. Both are generous
// for any real image and stop a decoder that loops for ever.
std::int64_t decode_cpu_seconds(std::int64_t pixels);
std::int64_t decode_wall_ns(std::int64_t pixels);

// Address space the decoder may need for an image of that many pixels, from
// a file of file_size bytes: the worst of the decoder's formats (16-bit
// four-channel input converted twice, or float HDR scanlines) stays below
// kDecodeBytesPerPixel, and compressed data is gathered in memory once more.
// Never more than the machine has available (0: unknown), so an image that
// cannot be decoded here fails its allocation instead of being killed.
constexpr std::uint64_t kDecodeBytesPerPixel = 40;
// Code, stack, the stdio buffer and the decoder's small tables.
constexpr std::uint64_t kDecodeBaseBytes = std::uint64_t{64} << 20;
std::uint64_t decode_address_space(std::int64_t pixels, std::uint64_t file_size,
                                   std::uint64_t memory_available);

// The monotonic clock in nanoseconds: the time base of the decoder's
// wall-clock bound and of the reported elapsed times.
std::int64_t monotonic_ns();

} // namespace fracenhance::limits
