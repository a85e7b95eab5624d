// Writing a whole buffer to a descriptor, through short writes and signals.
#pragma once

#include <cstddef>

namespace fracenhance::io {

// Writes all size bytes of data to fd, going on after short writes and
// EINTR. False on any other failure; how much was written is then unknown.
bool write_all(int fd, const void* data, std::size_t size);

} // namespace fracenhance::io
