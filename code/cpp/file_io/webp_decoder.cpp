#include "file_io/webp_decoder.hpp"

#include "file_io/load_protocol.hpp"
#include "file_io/write_all.hpp"
#include "resource_limits/resource_limits.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace fracenhance::io {

namespace {

// The grey of a colour, as stb_image computes it for 8-bit samples.
std::uint8_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return static_cast<std::uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
}

// libwebp decodes from memory: the whole file, read through the descriptor
// from its start (the sandbox allows neither pread nor a mapping of it). A
// RIFF file says its own length, which bounds the read of a file whose
// size is unknown; the buffer grows only as bytes arrive, so a false
// length costs no memory. False when the file ends before that length.
bool read_file(int fd, std::uint64_t file_size, std::vector<std::uint8_t>& data)
{
    ::lseek(fd, 0, SEEK_SET);
    data.resize(8);
    if (!read_all(fd, data.data(), data.size()))
        return false;
    std::uint32_t riff_size = 0;
    std::memcpy(&riff_size, data.data() + 4, 4); // little-endian in the file, as on every target here
    const std::uint64_t wanted = file_size > 0 ? file_size : std::uint64_t{riff_size} + 8;
    if (wanted > std::numeric_limits<std::size_t>::max())
        return false;
    while (data.size() < wanted) {
        const std::size_t had = data.size();
        const std::size_t step = std::max<std::size_t>(had, std::size_t{1} << 20);
        data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, had + step)));
        if (!read_all(fd, data.data() + had, data.size() - had))
            return false;
    }
    return true;
}

void store_grey(GreyImage& image, std::size_t i, std::uint8_t grey)
{
    if (image.depth == 16)
        image.words[i] = grey;
    else
        image.bytes[i] = grey;
}

// A still image: RGB alone, which libwebp gives without alpha's effect on
// the colours (its RGB modes are not premultiplied).
int decode_still(const std::vector<std::uint8_t>& data, GreyImage& image)
{
    const std::size_t n = std::size_t(image.width) * std::size_t(image.height);
    const std::size_t stride = std::size_t(image.width) * 3;
    std::vector<std::uint8_t> rgb(n * 3);
    if (!WebPDecodeRGBInto(data.data(), data.size(), rgb.data(), rgb.size(), static_cast<int>(stride)))
        return kCorruptData;
    for (std::size_t i = 0; i < n; ++i)
        store_grey(image, i, luma(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
    return kDecoded;
}

// The first frame of an animation, composed on its canvas.
int decode_first_frame(const std::vector<std::uint8_t>& data, GreyImage& image)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return kCannotOpen;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0; // the sandbox allows no threads
    const WebPData webp{data.data(), data.size()};
    const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&webp, &options),
                                                                               WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info))
        return kCorruptData;
    if (info.canvas_width != static_cast<std::uint32_t>(image.width) ||
        info.canvas_height != static_cast<std::uint32_t>(image.height))
        return kCorruptData;
    std::uint8_t* rgba = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &rgba, &timestamp) || !rgba)
        return kCorruptData;
    const std::size_t n = std::size_t(image.width) * std::size_t(image.height);
    for (std::size_t i = 0; i < n; ++i)
        store_grey(image, i, luma(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]));
    return info.frame_count > 1 ? kDecodedFirstPage : kDecoded;
}

} // namespace

bool is_webp(const unsigned char* head, std::size_t size)
{
    return size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

int decode_webp(int fd, std::uint64_t file_size, int depth, const ClaimSize& claim, GreyImage& image)
{
    try {
        std::vector<std::uint8_t> data;
        if (!read_file(fd, file_size, data))
            return kCorruptData;
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
            features.height <= 0)
            return kCorruptData;
        // The file, the result, and libwebp's buffers: the RGB of a still
        // image, or an animation's frame and its two RGBA canvases.
        const auto pixels = static_cast<std::uint64_t>(std::int64_t{features.width} * features.height);
        const std::uint64_t peak = limits::kDecoderBaseBytes + data.size() + (12 + (depth == 16 ? 2 : 1)) * pixels;
        const int claimed = claim(features.width, features.height, peak);
        if (claimed != kDecoded)
            return claimed;
        image.width = features.width;
        image.height = features.height;
        image.depth = depth;
        const std::size_t n = std::size_t(image.width) * std::size_t(image.height);
        if (depth == 16)
            image.words.resize(n);
        else
            image.bytes.resize(n);
        return features.has_animation ? decode_first_frame(data, image) : decode_still(data, image);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory; // an exception would abort the child, a crash to the parent
    } catch (const std::length_error&) {
        return kOutOfMemory;
    }
}

} // namespace fracenhance::io
