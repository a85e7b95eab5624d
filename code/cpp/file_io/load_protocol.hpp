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

#include <fracenhance/image.hpp>

#include <cstdint>

namespace fracenhance::io {

// Child side. False when the pipe refuses the bytes.
bool send_claim(int fd, std::int32_t width, std::int32_t height);
bool send_image(int fd, std::int32_t width, std::int32_t height, const unsigned char* pixels);

// Parent side: reads both records and the end of the stream from fd, never
// waiting beyond the wall-clock bound (measured from started_ns on
// limits::monotonic_ns) of the size claimed so far. The pixel buffer grows with the
// bytes that actually arrive, so a false claim costs no memory.
bool receive_grey_image(int fd, std::int64_t started_ns, std::int32_t& width, std::int32_t& height,
                        BytePlane& pixels);


} // namespace fracenhance::io
