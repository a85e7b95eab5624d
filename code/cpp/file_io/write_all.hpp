// Writing a whole buffer to a descriptor, or reading one, through short
// transfers and signals.
#pragma once

#include <cstddef>

namespace fracenhance::io {

// Writes all size bytes of data to fd, going on after short writes and
// EINTR. False on any other failure; how much was written is then unknown.
bool write_all(int fd, const void* data, std::size_t size);

// Reads exactly size bytes from fd into data, going on after short reads
// and EINTR. False at the end of the stream before them, or on failure.
bool read_all(int fd, void* data, std::size_t size);

} // namespace fracenhance::io
