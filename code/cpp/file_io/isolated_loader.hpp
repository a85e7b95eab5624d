// Loading an image file in a confined child process.
#pragma once

#include "file_io/image_source.hpp"
#include "file_io/load_protocol.hpp"

#include <fracenhance/image.hpp>

#include <sys/types.h>

#include <cstdint>

namespace fracenhance::io {

// The grey bytes stbi_load(path, &w, &h, &c, 1) would return (TIFF too,
// by the same rule), decoded in a child process under CPU, address-space
// and syscall limits: load_image at depth 8. False, exactly
// as for an unreadable file, when the child fails, crashes, is killed,
// overruns its time or sends anything malformed.
bool load_grey_image(const char* path, std::int32_t& width, std::int32_t& height, BytePlane& pixels);

// Decodes path (or the file open on input_fd, when not negative) at depth
// 8 or 16 in the child and receives the image, once admit has let the
// child's claim in; returns the child's DecoderExit status
// (load_protocol.hpp): kNotAdmitted when admit refused, kOutOfMemory also
// when the kernel killed the child, kDecoderKilled when it did not end by
// itself otherwise or sent anything malformed. image keeps pixels only
// when the status is kDecoded or kDecodedFirstPage.
int decode_isolated(const char* path, int input_fd, int depth, const AdmitClaim& admit, GreyImage& image);

// The parent's half: reads the child's records from fd and takes its
// samples (load_protocol.hpp; then closes fd and reply_fd, the parent's
// end of the reply channel), waits for the child within the wall-clock
// bound of the claimed size from started_ns, and accepts the image only
// after a clean exit with status 0. The child is killed and reaped on
// every failure.
bool await_grey_image(pid_t child, int fd, int reply_fd, std::int64_t started_ns, std::int32_t& width,
                      std::int32_t& height, BytePlane& pixels);

} // namespace fracenhance::io
