// What the decoder child sends its parent, and the parent's checks of it.
//
// The child writes two records to a pipe, native byte order:
//   claim: int32 width, int32 height, uint64 peak  (the file header's size
//          and the most memory the decoder will hold for it, sent before
//          decoding starts; the child then waits for one byte on the reply
//          channel, 1 to go on; the parent may first wait for memory)
//   image: int32 width, int32 height, uint64 address of its width * height
//          grey samples (bytes, or native 16-bit words when the parent asked
//          for 16 bits) in the child's memory
// and waits on the reply channel. The parent copies the samples straight
// from the child's memory (process_vm_readv) and closes the channel; where
// the kernel refuses that (ptrace rules, a container's filter, an address
// that does not hold the whole image) it sends one byte instead, and the
// child writes the samples to the pipe after its image record. The child
// then exits with status 0 (kDecodedFirstPage when it left later pages
// out), or else with a status that says why it failed. Anything else (a
// short record, a size that breaks the pixel-count rule, an image whose
// size differs from its claim, a byte after the image) is refused.
#pragma once

#include <fracenhance/image.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fracenhance::io {

// The decoder child's exit statuses. A crash or a signal ends it otherwise.
enum DecoderExit : int {
    kDecoded = 0,
    kCannotOpen = 1,        // also any failure without a better reason
    kUnknownFormat = 2,
    kCorruptData = 3,       // truncated or malformed
    kTooManyPixels = 4,
    kOutOfMemory = 5,
    kUnsupportedKind = 6,   // a known format in a form not read here
    kDecodedFirstPage = 7,  // decoded; the file has more pages, left out
    kNotAdmitted = 254,     // the parent's name for a claim it refused
    kDecoderKilled = 255,   // the parent's name for a child that ended otherwise
};

// What a decoder claims before it decodes: the image's size and the most
// memory it will hold at once while decoding it (its own estimate: each
// decoder knows its buffers).
struct DecoderClaim {
    std::int32_t width = 0, height = 0;
    std::uint64_t peak_bytes = 0;
};

// How a decoder in the child states its claim, once it has read the size
// from the header and before it decodes a pixel: kDecoded to go on, or the
// status to stop with.
using ClaimSize = std::function<int(std::int32_t width, std::int32_t height, std::uint64_t peak_bytes)>;

// The parent's answer to a claim: true to let the child decode (possibly
// after waiting for memory), false to refuse it. Empty: always true.
using AdmitClaim = std::function<bool(const DecoderClaim&)>;

// The reply channel: a connected pair of stream sockets, so that the
// parent's one byte to a child already gone fails instead of raising
// SIGPIPE. fds[0] is the parent's end, fds[1] the child's. False on failure.
bool open_reply_channel(int fds[2]);

// Reads up to size bytes from fd, waiting no later than deadline_ns (on
// limits::monotonic_ns). Returns the count read; less than size means end
// of stream, timeout or error.
std::size_t read_until(int fd, unsigned char* data, std::size_t size, std::int64_t deadline_ns);

// Child side. False when the pipe refuses the bytes; send_claim also when
// the parent does not answer 1 (it refused the claim). send_image offers
// width * height samples of sample_bytes (1 or 2) each and returns once
// the parent has them, by either route.
bool send_claim(int fd, int reply_fd, const DecoderClaim& claim);
bool send_image(int fd, int reply_fd, std::int32_t width, std::int32_t height, const void* samples,
                std::size_t sample_bytes);

// Parent side: reads both records and the end of the stream from fd, never
// waiting beyond the wall-clock bound (measured from started_ns on
// limits::monotonic_ns) of the size claimed so far, hands the claim to
// admit and answers the child, takes the samples from child's memory or
// else through fd, and closes reply_fd. The time spent in admit does not
// count: started_ns moves on by it. refused tells whether admit said no. No more than the
// claimed samples are read by either route, and pages are touched only as
// bytes arrive, so a false claim costs no memory. child 0 takes the pipe.
struct Receipt {
    std::int64_t started_ns = 0; // in: the fork; out: moved on by the wait in admit
    AdmitClaim admit;
    bool refused = false;
};
bool receive_grey_image(int fd, int reply_fd, pid_t child, Receipt& receipt, std::int32_t& width,
                        std::int32_t& height, BytePlane& pixels);
// The same for 16-bit samples.
bool receive_grey_image(int fd, int reply_fd, pid_t child, Receipt& receipt, std::int32_t& width,
                        std::int32_t& height, WordPlane& pixels);


} // namespace fracenhance::io
