// What the decoder fuzz targets share: the input as a file, the claim the
// child's limits would allow, and the check of what a decoder returned.
#pragma once

#include "file_io/image_source.hpp"
#include "file_io/load_protocol.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzzing {

// The bytes as a seekable file at offset 0, as the decoder child sees one.
inline int memory_file(const void* data, std::size_t size)
{
    const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    return fd;
}

// Runs in process, without the child's limits: a claim of more than a few
// megapixels is refused as those limits would.
inline int small_claim(std::int32_t width, std::int32_t height, std::uint64_t)
{
    return std::int64_t{width} * height <= (std::int64_t{1} << 22) ? fracenhance::io::kDecoded
                                                                    : fracenhance::io::kTooManyPixels;
}

// A decoded image holds exactly its pixels at its depth.
inline void check_decoded(int status, const fracenhance::io::GreyImage& image, int depth)
{
    if (status != fracenhance::io::kDecoded && status != fracenhance::io::kDecodedFirstPage)
        return;
    const auto n = static_cast<std::size_t>(std::int64_t{image.width} * image.height);
    if ((depth == 8 ? image.bytes.size() : image.words.size()) != n)
        std::abort();
}

} // namespace fuzzing
