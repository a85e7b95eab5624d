// The carried tags: read from whatever TIFF libtiff makes of the bytes,
// through the wire form, and written into a new TIFF, which must all
// succeed for what the reader kept; and the parent's check of the wire form
// over the raw bytes, which must keep exactly what it can encode again.
#include "decoder_fuzzing.hpp"
#include "file_io/tiff_decoder.hpp"
#include "file_io/tiff_encoder.hpp"
#include "file_io/tiff_tags.hpp"

#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace fracenhance;

namespace {

int ignore_message(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

void read_write_round_trip(const std::uint8_t* data, std::size_t size)
{
    const int fd = fuzzing::memory_file(data, size);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, ignore_message, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_message, nullptr);
    TIFF* tif = TIFFFdOpenExt(fd, "input", "rm", options);
    TIFFOpenOptionsFree(options);
    if (tif) {
        const io::CarriedTags tags = io::read_carried_tags(tif);
        TIFFCleanup(tif);
        const std::string wire = io::encode_carried_tags(tags);
        io::CarriedTags decoded;
        if (!io::decode_carried_tags(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), decoded))
            std::abort();
        const int out = ::memfd_create("out", MFD_CLOEXEC);
        const std::uint8_t pixel = 7;
        if (out < 0 || !io::write_grey_tiff(out, &pixel, 8, 1, 1, decoded))
            std::abort();
        ::close(out);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (io::is_tiff(data, size))
        read_write_round_trip(data, size);
    io::CarriedTags decoded;
    if (io::decode_carried_tags(data, size, decoded)) {
        const std::string again = io::encode_carried_tags(decoded);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
            std::abort();
    }
    return 0;
}
