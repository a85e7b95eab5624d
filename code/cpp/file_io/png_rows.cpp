#include "file_io/png_rows.hpp"

#include "file_io/file_density.hpp"
#include "file_io/load_protocol.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csetjmp>
#include <cstring>

namespace fracenhance::io {

namespace {

void read_from_fd(png_structp png, png_bytep data, png_size_t size)
{
    const int fd = *static_cast<int*>(png_get_io_ptr(png));
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            png_error(png, "truncated");
        data += n;
        size -= static_cast<png_size_t>(n);
    }
}

// libpng's messages, kept from standard error (which the decoder may not
// write); an error ends the call that met it through longjmp.
void on_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// stb_image's grey of a colour, at 8 or 16 bits.
inline std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return (r * 77 + g * 150 + b * 29) >> 8;
}

// Sample k of the row at `bits` bits (1 to 16), as stored.
inline std::uint32_t sample(const unsigned char* row, std::size_t k, int bits)
{
    if (bits == 8)
        return row[k];
    if (bits == 16)
        return std::uint32_t{row[2 * k]} << 8 | row[2 * k + 1];
    const std::size_t bit = k * static_cast<std::size_t>(bits);
    return (row[bit / 8] >> (8 - bits - static_cast<int>(bit % 8))) & ((1u << bits) - 1);
}

// One decoded row to grey, by stb_image's rules: low-depth grey scaled onto
// 0..255, palette indices through the palette, colour by its luma (on
// 16-bit values for 16-bit files), alpha dropped, 16-bit results reduced
// to their high byte at depth 8. False for a palette index past the
// palette, whose colour stb_image leaves undefined.
bool grey_row(const PngReader& r, void* out)
{
    static const std::uint32_t scale[] = {0, 0xff, 0x55, 0, 0x11};
    const unsigned char* row = r.row.data();
    const std::size_t n = r.width, step = static_cast<std::size_t>(r.channels);
    for (std::size_t x = 0; x < n; ++x) {
        std::uint32_t v = 0;
        if (r.colour == PNG_COLOR_TYPE_PALETTE) {
            const std::uint32_t index = sample(row, x, r.bits);
            if (static_cast<int>(index) >= r.palette_size)
                return false;
            v = luma(r.palette[index][0], r.palette[index][1], r.palette[index][2]);
        } else if (r.colour & PNG_COLOR_MASK_COLOR) {
            v = luma(sample(row, x * step, r.bits), sample(row, x * step + 1, r.bits), sample(row, x * step + 2, r.bits));
        } else {
            v = sample(row, x * step, r.bits);
            if (r.bits < 8)
                v *= scale[r.bits];
        }
        if (r.depth == 16)
            static_cast<std::uint16_t*>(out)[x] = static_cast<std::uint16_t>(v);
        else
            static_cast<std::uint8_t*>(out)[x] = static_cast<std::uint8_t>(r.bits == 16 ? v >> 8 : v);
    }
    return true;
}

} // namespace

bool is_png(const unsigned char* head, std::size_t size)
{
    return size >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
}

PngReader::~PngReader()
{
    if (png)
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
}

int open_png(int fd, int depth, PngReader& r)
{
    r.fd = fd;
    r.depth = depth;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!r.png)
        return kOutOfMemory;
    r.info = png_create_info_struct(r.png);
    if (!r.info)
        return kOutOfMemory;
    if (setjmp(png_jmpbuf(r.png)))
        return kCorruptData;
    png_set_read_fn(r.png, &r.fd, read_from_fd);
    // What stb_image does not check, libpng does not either.
    png_set_crc_action(r.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_set_benign_errors(r.png, 1);
    png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
    png_read_info(r.png, r.info);
    r.width = png_get_image_width(r.png, r.info);
    r.height = png_get_image_height(r.png, r.info);
    r.bits = png_get_bit_depth(r.png, r.info);
    r.colour = png_get_color_type(r.png, r.info);
    r.channels = png_get_channels(r.png, r.info);
    r.interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
    if (r.colour == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        if (!png_get_PLTE(r.png, r.info, &palette, &r.palette_size))
            return kCorruptData;
        for (int i = 0; i < r.palette_size && i < 256; ++i) {
            r.palette[i][0] = palette[i].red;
            r.palette[i][1] = palette[i].green;
            r.palette[i][2] = palette[i].blue;
        }
    }
    if (r.width == 0 || r.height == 0 || r.width > 0x7fffffffu || r.height > 0x7fffffffu)
        return kCorruptData;
    // The row buffer is sized by the header's claim, so a few hundred bytes
    // could otherwise ask for gigabytes before a row exists: a claim that
    // the file cannot hold is a damaged file, as stb_image finds it when
    // its rows run out.
    struct stat file {};
    const std::uint64_t file_size =
        ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) ? static_cast<std::uint64_t>(file.st_size) : 0;
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!claim_fits_file(std::int64_t{r.width} * r.height, file_size, densest_packing(signature, sizeof signature)))
        return kCorruptData;
    r.row.resize(png_get_rowbytes(r.png, r.info));
    return kDecoded;
}

int read_png_rows(PngReader& r, std::uint32_t count, void* out, std::size_t stride)
{
    if (setjmp(png_jmpbuf(r.png)))
        return kCorruptData;
    const std::size_t sample_bytes = r.depth == 16 ? 2 : 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        png_read_row(r.png, r.row.data(), nullptr);
        if (!grey_row(r, static_cast<unsigned char*>(out) + i * stride * sample_bytes))
            return kCorruptData;
    }
    return kDecoded;
}

int finish_png(PngReader& r)
{
    if (setjmp(png_jmpbuf(r.png)))
        return kCorruptData;
    png_read_end(r.png, nullptr);
    return kDecoded;
}

} // namespace fracenhance::io
