#include "file_io/png_encoder.hpp"

#include "resource_limits/resource_limits.hpp"

#include <fracenhance/image.hpp>

#include <zlib.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fracenhance::io {

namespace {

// zlib's fastest level: with the per-row filter choice the results still
// come out about a fifth smaller than stbi_write_png's, at a quarter of its
// time on one thread (bench/png_sizes); higher levels save up to a tenth
// more at three times the time.
constexpr int kLevel = 1;

constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 30;

// Room that is written before it is read: the pages beyond what the
// compressor fills are never touched.
using Room = std::vector<unsigned char, detail::UninitialisedAllocator<unsigned char>>;

void put_u32(Bytes& out, std::uint32_t v)
{
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out.insert(out.end(), b, b + 4);
}

// A chunk of the given type around size bytes of body: length, type, body,
// CRC of type and body.
Bytes chunk(const char* type, const unsigned char* body, std::size_t size)
{
    Bytes out;
    out.reserve(size + 12);
    put_u32(out, static_cast<std::uint32_t>(size));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body, body + size);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    if (size > 0) // zlib takes a null buffer as a request for the initial value
        crc = crc32(crc, body, static_cast<uInt>(size));
    put_u32(out, static_cast<std::uint32_t>(crc));
    return out;
}

struct Piece {
    const unsigned char* data;
    std::size_t size;
};

// Hands the body made of the pieces in order to the sink as chunks of the
// type, each of at most kMaxChunkBytes, without gathering it in memory.
bool sink_chunks(const PngSink& sink, const char* type, const std::vector<Piece>& pieces)
{
    std::size_t total = 0;
    for (const Piece& p : pieces)
        total += p.size;
    std::size_t piece = 0, offset = 0; // where the next chunk's body starts
    for (std::size_t at = 0; at < total; at += kMaxChunkBytes) {
        std::size_t left = std::min(kMaxChunkBytes, total - at);
        Bytes head;
        put_u32(head, static_cast<std::uint32_t>(left));
        head.insert(head.end(), type, type + 4);
        if (!sink(head.data(), head.size()))
            return false;
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
        while (left > 0) {
            const Piece& p = pieces[piece];
            const std::size_t size = std::min(left, p.size - offset);
            if (size > 0) {
                crc = crc32(crc, p.data + offset, static_cast<uInt>(size));
                if (!sink(p.data + offset, size))
                    return false;
            }
            offset += size;
            left -= size;
            if (offset == p.size) {
                ++piece;
                offset = 0;
            }
        }
        Bytes tail;
        put_u32(tail, static_cast<std::uint32_t>(crc));
        if (!sink(tail.data(), tail.size()))
            return false;
    }
    return true;
}

int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// Filter type F (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) of byte i, bpp
// bytes per pixel, prior the row above (zeros above the first row).
template <int F>
inline unsigned char filtered(const unsigned char* row, const unsigned char* prior, std::size_t i, std::size_t bpp)
{
    const int x = row[i];
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = prior[i];
    const int c = i >= bpp ? prior[i - bpp] : 0;
    switch (F) {
    case 1: return static_cast<unsigned char>(x - a);
    case 2: return static_cast<unsigned char>(x - b);
    case 3: return static_cast<unsigned char>(x - ((a + b) >> 1));
    case 4: return static_cast<unsigned char>(x - paeth(a, b, c));
    default: return static_cast<unsigned char>(x);
    }
}

// The sum of the row's filtered bytes taken as signed values.
template <int F>
std::uint64_t filtered_sum(const unsigned char* row, const unsigned char* prior, std::size_t size, std::size_t bpp)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum += static_cast<std::uint64_t>(std::abs(static_cast<signed char>(filtered<F>(row, prior, i, bpp))));
    return sum;
}

template <int F>
void filter_with(const unsigned char* row, const unsigned char* prior, std::size_t size, std::size_t bpp,
                 unsigned char* out)
{
    out[0] = static_cast<unsigned char>(F);
    for (std::size_t i = 0; i < size; ++i)
        out[1 + i] = filtered<F>(row, prior, i, bpp);
}

// Writes the filter byte and the filtered row to out, with the filter that
// gives the smallest sum of the bytes taken as signed values (the choice
// stb's and libpng's encoders make).
void filter_row(const unsigned char* row, const unsigned char* prior, std::size_t size, std::size_t bpp,
                unsigned char* out)
{
    const std::uint64_t sums[5] = {filtered_sum<0>(row, prior, size, bpp), filtered_sum<1>(row, prior, size, bpp),
                                   filtered_sum<2>(row, prior, size, bpp), filtered_sum<3>(row, prior, size, bpp),
                                   filtered_sum<4>(row, prior, size, bpp)};
    const auto best = std::min_element(sums, sums + 5) - sums;
    using Filter = void (*)(const unsigned char*, const unsigned char*, std::size_t, std::size_t, unsigned char*);
    static constexpr Filter filters[5] = {filter_with<0>, filter_with<1>, filter_with<2>, filter_with<3>,
                                          filter_with<4>};
    filters[best](row, prior, size, bpp, out);
}

// The bytes of a row of samples as the file stores them: 16-bit samples
// big-endian.
const unsigned char* file_row(const unsigned char* samples, int depth, std::size_t row_bytes, unsigned char* scratch)
{
    if (depth == 8)
        return samples;
    const auto* words = reinterpret_cast<const std::uint16_t*>(samples);
    for (std::size_t i = 0; i < row_bytes / 2; ++i) {
        scratch[2 * i] = static_cast<unsigned char>(words[i] >> 8);
        scratch[2 * i + 1] = static_cast<unsigned char>(words[i]);
    }
    return scratch;
}

std::size_t sample_bytes(const PngRows& png)
{
    return png.depth == 16 ? 2 : 1;
}

struct Deflater {
    z_stream stream{};
    bool ready = false;
    Deflater() { ready = deflateInit2(&stream, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater()
    {
        if (ready)
            deflateEnd(&stream);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Raw deflate of in, ended by a sync flush (a byte-aligned end the next
    // strip's blocks can follow) or, for the last strip, the final block.
    bool compress(const Bytes& in, bool last, Room& out)
    {
        if (!ready || deflateReset(&stream) != Z_OK)
            return false;
        out.resize(deflateBound(&stream, static_cast<uLong>(in.size())) + 64);
        stream.next_in = const_cast<Bytef*>(in.data());
        stream.avail_in = static_cast<uInt>(in.size());
        std::size_t done = 0;
        for (;;) {
            stream.next_out = out.data() + done;
            stream.avail_out = static_cast<uInt>(out.size() - done);
            const int rc = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
            done = out.size() - stream.avail_out;
            if (rc == Z_STREAM_END || (!last && rc == Z_OK && stream.avail_out > 0))
                break;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return false;
            out.resize(out.size() * 2);
        }
        out.resize(done);
        return true;
    }
};

} // namespace

bool begin_grey_png(PngRows& png, int depth, std::int32_t width, std::int32_t height, PngSink sink)
{
    png = PngRows();
    if (width <= 0 || height <= 0 || (depth != 8 && depth != 16))
        return false;
    png.depth = depth;
    png.width = width;
    png.height = height;
    png.sink = std::move(sink);
    // Each strip is deflated on its own, so it starts without the previous
    // strip's 32 KiB of history: at half a megabyte that costs well under
    // one per cent of the size, and a camera image still gives every
    // thread dozens of strips.
    png.rows_per_strip = limits::png_strip_rows(sample_bytes(png) * static_cast<std::size_t>(width), height);
    png.adler = adler32(0L, Z_NULL, 0);

    Bytes header = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(width));
    put_u32(ihdr, static_cast<std::uint32_t>(height));
    ihdr.insert(ihdr.end(), {static_cast<unsigned char>(depth), 0 /* grey */, 0, 0, 0 /* no interlace */});
    const Bytes ihdr_chunk = chunk("IHDR", ihdr.data(), ihdr.size());
    header.insert(header.end(), ihdr_chunk.begin(), ihdr_chunk.end());
    png.failed = !png.sink(header.data(), header.size());
    return !png.failed;
}

bool add_grey_png_rows(PngRows& png, const void* samples, std::int32_t rows)
{
    if (png.failed || rows < 0 || rows > png.height - png.rows_received) {
        png.failed = true;
        return false;
    }
    const std::size_t bpp = sample_bytes(png);
    const std::size_t row_bytes = static_cast<std::size_t>(png.width) * bpp;
    const std::int32_t first = png.rows_received;
    const std::int32_t received = first + rows;
    // Rows before first are the held ones, from held_top on.
    const auto row_at = [&](std::int32_t y) -> const unsigned char* {
        if (y >= first)
            return static_cast<const unsigned char*>(samples) + static_cast<std::size_t>(y - first) * row_bytes;
        return png.held.data() + static_cast<std::size_t>(y - png.held_top) * row_bytes;
    };
    // The strips whose rows have all come, in file order.
    const std::int32_t strips = received == png.height ? (png.height - 1) / png.rows_per_strip + 1
                                                       : received / png.rows_per_strip;
    const std::int32_t first_strip = png.strips_written;

    // No exception may leave the parallel region: memory that runs out
    // inside it fails the strip, and with it the file, like a failed write.
    std::atomic<bool> failed{false}, short_of_memory{false};
#pragma omp parallel if (strips - first_strip > 1)
    {
        Deflater deflater;
        Bytes filtered_rows;
        Room compressed;
        Bytes scratch_row, scratch_prior, zeros;
        try {
            scratch_row.resize(row_bytes);
            scratch_prior.resize(row_bytes);
            zeros.assign(row_bytes, 0);
        } catch (...) {
            failed.store(true);
            short_of_memory.store(true);
        }
        // zlib's state is all that deflateInit2 allocates.
        if (!deflater.ready)
            short_of_memory.store(true);
#pragma omp for ordered schedule(dynamic, 1)
        for (std::int32_t s = first_strip; s < strips; ++s) {
            const std::int32_t top = s * png.rows_per_strip;
            const std::int32_t bottom = std::min(png.height, top + png.rows_per_strip);
            const bool last = bottom == png.height;
            bool ok = !failed.load(std::memory_order_relaxed);
            if (ok) {
                try {
                    filtered_rows.resize(static_cast<std::size_t>(bottom - top) * (row_bytes + 1));
                    for (std::int32_t y = top; y < bottom; ++y) {
                        const unsigned char* prior =
                            y == 0 ? zeros.data() : file_row(row_at(y - 1), png.depth, row_bytes, scratch_prior.data());
                        const unsigned char* row = file_row(row_at(y), png.depth, row_bytes, scratch_row.data());
                        filter_row(row, prior, row_bytes, bpp,
                                   filtered_rows.data() + static_cast<std::size_t>(y - top) * (row_bytes + 1));
                    }
                    ok = deflater.compress(filtered_rows, last, compressed);
                } catch (...) {
                    ok = false;
                    short_of_memory.store(true);
                }
            }
            const uLong strip_adler = ok ? adler32(adler32(0L, Z_NULL, 0), filtered_rows.data(),
                                                   static_cast<uInt>(filtered_rows.size()))
                                         : 0;
#pragma omp ordered
            {
                if (ok && !failed.load()) {
                    try {
                        // The zlib header opens the first strip; the Adler-32 of
                        // all filtered bytes closes the last.
                        static const unsigned char zlib_header[2] = {0x78, 0x01}; // deflate, 32 KiB window, fastest
                        png.adler = adler32_combine(png.adler, strip_adler, static_cast<z_off_t>(filtered_rows.size()));
                        Bytes adler_bytes;
                        put_u32(adler_bytes, static_cast<std::uint32_t>(png.adler));
                        std::vector<Piece> body;
                        if (s == 0)
                            body.push_back({zlib_header, 2});
                        body.push_back({compressed.data(), compressed.size()});
                        if (last)
                            body.push_back({adler_bytes.data(), adler_bytes.size()});
                        // A chunk holds less than 2 GiB; only rows of a billion
                        // pixels make a strip that large.
                        ok = sink_chunks(png.sink, "IDAT", body);
                    } catch (...) {
                        ok = false;
                    }
                }
                if (!ok)
                    failed.store(true);
            }
        }
    }
    png.failed = failed.load();
    png.out_of_memory = png.failed && short_of_memory.load();
    if (png.failed)
        return false;

    // Holds the rows of the strip still open and the row above it, which
    // its first row is filtered against.
    const std::int32_t next_top = std::max(0, strips * png.rows_per_strip - 1);
    Bytes held;
    if (next_top < received && received < png.height) {
        held.resize(static_cast<std::size_t>(received - next_top) * row_bytes);
        for (std::int32_t y = next_top; y < received; ++y)
            std::memcpy(held.data() + static_cast<std::size_t>(y - next_top) * row_bytes, row_at(y), row_bytes);
    }
    png.held = std::move(held);
    png.held_top = next_top;
    png.strips_written = strips;
    png.rows_received = received;
    return true;
}

bool end_grey_png(PngRows& png)
{
    if (png.failed || png.rows_received != png.height)
        return false;
    png.held = Bytes();
    const Bytes iend = chunk("IEND", nullptr, 0);
    png.failed = !png.sink(iend.data(), iend.size());
    return !png.failed;
}

bool stream_grey_png(const void* samples, int depth, std::int32_t width, std::int32_t height,
                     const PngSink& sink)
{
    PngRows png;
    return begin_grey_png(png, depth, width, height, sink) && add_grey_png_rows(png, samples, height) &&
           end_grey_png(png);
}

} // namespace fracenhance::io
