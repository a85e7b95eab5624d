// Confinement of the decoder child: resource limits and a syscall
// allow-list, so that a file exploiting the third-party decoder can do
// nothing but fail to load.
#pragma once

#include <cstdint>

namespace fracenhance::io {

// The address space this process has mapped now (0 when unknown). Read
// before the allow-list is installed, which forbids opening /proc.
std::uint64_t mapped_address_space();

// Sets the child's CPU and address-space limits (soft and hard) for an image
// of up to that many pixels on top of the mapped bytes, and forbids core
// files. Limits are only ever lowered. False when a limit cannot be set.
bool limit_decoder(std::int64_t pixels, std::uint64_t file_size, std::uint64_t memory_available,
                   std::uint64_t mapped);

// Installs the allow-list: reading and seeking file_fd, writing result_fd,
// memory mapping, lowering its own limits, exiting. Everything else fails
// with EPERM. False when the kernel or the build offers no seccomp, in
// which case the child goes on with its limits alone.
bool install_decoder_syscall_filter(int file_fd, int result_fd);

} // namespace fracenhance::io
