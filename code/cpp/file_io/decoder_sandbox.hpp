// Confinement of the decoder child: resource limits and a syscall
// allow-list, so that a file exploiting the third-party decoder can do
// nothing but fail to load.
#pragma once

#include <cstdint>

namespace fracenhance::io {

// Sets the child's CPU and address-space limits (soft and hard) for an image
// of up to that many pixels on top of the mapped bytes (read with
// limits::mapped_address_space before the allow-list, which forbids opening
// /proc), and forbids core files. The CPU limit counts no more pixels than
// file_size bytes hold at pixels_per_byte (limits::decode_cpu_seconds).
// Limits are only ever lowered. False when a limit cannot be set.
bool limit_decoder(std::int64_t pixels, std::uint64_t file_size, std::uint64_t pixels_per_byte,
                   std::uint64_t memory_available, std::uint64_t mapped);

// Whether this build confines the decoder with the syscall allow-list
// (CMake option FRACENHANCE_SANDBOX, on unless turned off). When it does,
// a child that cannot install it decodes nothing.
bool sandbox_built_in();

// Installs the allow-list: reading and seeking file_fd, writing result_fd,
// reading reply_fd, anonymous memory, private futex wait and wake (so that
// a C++ exception can be thrown and caught), lowering its own limits,
// exiting.
// Everything else fails with EPERM. False when the kernel refuses it or
// the build has none.
bool install_decoder_syscall_filter(int file_fd, int result_fd, int reply_fd);

} // namespace fracenhance::io
