// What the decoder child sends its parent, and the parent's checks of it.
//
// The child writes two records to a pipe, native byte order:
//   claim: int32 width, int32 height  (the file header's size, sent before
//                                      decoding starts)
//   image: int32 width, int32 height, then width * height grey bytes
// and exits with status 0. Anything else (a short record, a size that
// breaks the pixel-count rule, an image whose size differs from its claim,
// a byte after the image) is refused.
#pragma once

#include "fractional_filter.hpp"

#include <cstdint>

// The pixel-count rule of every image the tool handles: both sides above 0
// and width * height at most 2^31 - 1.
bool fits_pixel_count(std::int32_t width, std::int32_t height);

// CPU seconds the decoder may spend on an image of that many pixels, and
// the wall-clock bound the parent allows it from the fork. Both are generous
// for any real image and stop a decoder that loops for ever.
std::int64_t decode_cpu_seconds(std::int64_t pixels);
std::int64_t decode_wall_ns(std::int64_t pixels);

// Child side. False when the pipe refuses the bytes.
bool send_claim(int fd, std::int32_t width, std::int32_t height);
bool send_image(int fd, std::int32_t width, std::int32_t height, const unsigned char* pixels);

// Parent side: reads both records and the end of the stream from fd, never
// waiting beyond the wall-clock bound (measured from started_ns on the
// steady clock) of the size claimed so far. The pixel buffer grows with the
// bytes that actually arrive, so a false claim costs no memory.
bool receive_grey_image(int fd, std::int64_t started_ns, std::int32_t& width, std::int32_t& height,
                        BytePlane& pixels);

// The steady clock in nanoseconds, the time base of started_ns.
std::int64_t steady_now_ns();
