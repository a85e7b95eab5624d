// The WebP reader's own code over whatever libwebp makes of the bytes: the
// file read (its size known, or taken from the RIFF header), the size
// claim, the still and the animated paths, the grey rule, at both depths.
// Runs in process, without the decoder child's limits.
#include "decoder_fuzzing.hpp"
#include "file_io/webp_decoder.hpp"

using namespace fracenhance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!io::is_webp(data, size))
        return 0;
    for (const int depth : {8, 16})
        for (const std::uint64_t file_size : {std::uint64_t{size}, std::uint64_t{0}}) {
            const int fd = fuzzing::memory_file(data, size);
            io::GreyImage image;
            const int status = io::decode_webp(fd, file_size, depth, fuzzing::small_claim, image);
            ::close(fd);
            fuzzing::check_decoded(status, image, depth);
        }
    return 0;
}
