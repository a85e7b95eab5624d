/*
 * Writes a single-channel 8- or 16-bit image to the caller's descriptor as a tiled,
 * deflate-compressed TIFF, taking the rows in batches of whatever size they arrive. Rows gather in
 * a buffer one row of tiles high; when it is full, OpenMP threads cut out, difference and compress
 * its tiles, and one thread then hands them to libtiff in order. The tiles go in raw, past
 * libtiff's own codec, so the compression and predictor tags have to match what is done to the
 * bytes here. The calls run begin, add until every row is in, then end; a failure on the way
 * closes the writer, and further rows are refused.
 */
#include "file_io/tiff_encoder.hpp"

#include "file_io/write_all.hpp"

#include <tiffio.h>
#include <zlib.h>

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

namespace fracenhance::io {

namespace {

// zlib's level for the tiles: the PNG encoder's choice, for the same
// reason (the horizontal predictor already turns the smooth parts of a
// result into runs; higher levels cost several times the time for a few
// per cent).
constexpr int kLevel = 1;

constexpr std::uint64_t kTileSamples = std::uint64_t{kTiffTile} * kTiffTile;

// A classic TIFF addresses 4 GiB; the margin covers the header, the
// directory and the tile tables.
constexpr std::uint64_t kClassicLimit = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 24);

// Rounds up, so a width of kTiffTile + 1 takes two tiles. Heights are counted with it as well.
std::int32_t tiles_across(std::int32_t width)
{
    return (width + kTiffTile - 1) / kTiffTile;
}

std::size_t sample_bytes(int depth)
{
    return depth == 16 ? 2 : 1;
}

// libtiff's client procedures over the descriptor of a TiffRows, which
// records the errno of a failed write. The descriptor stays open: it
// belongs to the caller.
tmsize_t read_nothing(thandle_t, void*, tmsize_t)
{
    // Reports the read as failed, so libtiff cannot take the untouched buffer for file contents.
    return -1;
}

tmsize_t write_to(thandle_t handle, void* data, tmsize_t size)
{
    // The handle is the TiffRows address given to TIFFClientOpenExt, so the object must stay where
    // it is while its tif is open.
    auto& tiff = *static_cast<TiffRows*>(handle);
    if (write_all(tiff.fd, data, static_cast<std::size_t>(size)))
        return size;
    // Kept at once because later calls may overwrite errno; fail() puts it back for the caller.
    tiff.write_error = errno;
    return -1;
}

toff_t seek_to(thandle_t handle, toff_t offset, int whence)
{
    auto& tiff = *static_cast<TiffRows*>(handle);
    const off_t at = ::lseek(tiff.fd, static_cast<off_t>(offset), whence);
    if (at < 0)
        tiff.write_error = errno;
    // A failed seek turns -1 into the largest toff_t, which libtiff sees as different from the
    // offset it asked for.
    return static_cast<toff_t>(at);
}

int keep_open(thandle_t)
{
    return 0;
}

toff_t size_of(thandle_t handle)
{
    struct stat info {};
    return ::fstat(static_cast<TiffRows*>(handle)->fd, &info) == 0 ? static_cast<toff_t>(info.st_size) : 0;
}

int map_nothing(thandle_t, void**, toff_t*)
{
    // Zero means there is no mapping, so libtiff keeps to the procedures above.
    return 0;
}

void unmap_nothing(thandle_t, void*, toff_t) {}

// libtiff's messages would go to standard error; a failure is reported
// once, by the caller, as a failed write.
int ignore_message(TIFF*, void*, const char*, const char*, va_list)
{
    // A non-zero result marks the message as handled, which keeps libtiff from passing it on to
    // its global handler.
    return 1;
}

// The horizontal predictor: each sample becomes its difference from the
// sample to its left, modulo the sample size.
template <class T>
void difference_rows(T* tile)
{
    for (std::int32_t y = 0; y < kTiffTile; ++y) {
        T* row = tile + std::size_t{static_cast<std::uint32_t>(y)} * kTiffTile;
        // Runs right to left so that the left neighbour is still the original sample: 10, 12, 15
        // becomes 10, 2, 3, where left to right would give 10, 2, 13. The first sample of a row
        // stays as it is, and a fall from 5 to 3 wraps to 254 at 8 bits.
        for (std::int32_t x = kTiffTile - 1; x > 0; --x)
            row[x] = static_cast<T>(row[x] - row[x - 1]);
    }
}

// A thread's compressor: one zlib stream reset for every tile.
struct TileDeflater {
    z_stream stream{};
    // A constructor without exceptions cannot report failure, so this flag does; it also tells the
    // destructor whether there is a zlib state to end.
    bool ready = false;
    TileDeflater() { ready = deflateInit(&stream, kLevel) == Z_OK; }
    ~TileDeflater()
    {
        if (ready)
            deflateEnd(&stream);
    }
    // A copy would share the zlib state and end it a second time.
    TileDeflater(const TileDeflater&) = delete;
    TileDeflater& operator=(const TileDeflater&) = delete;

    bool compress(const unsigned char* in, std::size_t size, std::vector<unsigned char>& out)
    {
        if (!ready || deflateReset(&stream) != Z_OK)
            return false;
        // With room for deflateBound bytes a single Z_FINISH call can complete the stream, so any
        // result but Z_STREAM_END below counts as failure.
        out.resize(deflateBound(&stream, static_cast<uLong>(size)));
        stream.next_in = const_cast<unsigned char*>(in);
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
            return false;
        // avail_out is the space left over: a bound of 1000 with 300 left means 700 compressed
        // bytes.
        out.resize(out.size() - stream.avail_out);
        return true;
    }
};

// Cuts tile column of the held rows out into tile (zeros past the
// image's edges), applies the predictor and compresses it into out.
template <class T>
bool compress_tile(const TiffRows& tiff, std::int32_t column, std::int32_t rows, std::vector<T>& tile,
                   TileDeflater& deflater, std::vector<unsigned char>& out)
{
    // The buffer is reused from tile to tile, so without this an edge tile would carry samples of
    // an earlier one in its padding.
    std::fill(tile.begin(), tile.end(), T{0});
    const std::int32_t left = column * kTiffTile;
    const std::size_t columns = static_cast<std::size_t>(std::min(kTiffTile, tiff.width - left));
    // Held rows are as wide as the image, without padding, while tile rows are kTiffTile samples
    // apart; hence the two strides in the copy.
    const auto* held = reinterpret_cast<const T*>(tiff.held.data());
    for (std::int32_t y = 0; y < rows; ++y)
        std::memcpy(tile.data() + static_cast<std::size_t>(y) * kTiffTile,
                    held + static_cast<std::size_t>(y) * static_cast<std::size_t>(tiff.width) +
                        static_cast<std::size_t>(left),
                    columns * sizeof(T));
    // Covers the padding too, since a reader undoes the predictor over the tile's full width.
    difference_rows(tile.data());
    return deflater.compress(reinterpret_cast<const unsigned char*>(tile.data()), tile.size() * sizeof(T), out);
}

// Compresses the held row of tiles, rows high, on all threads and writes
// its tiles in order.
template <class T>
bool write_tile_row(TiffRows& tiff, std::int32_t rows)
{
    const std::int32_t across = tiles_across(tiff.width);
    // One slot per tile lets the threads store their results without a lock and keeps the order
    // for writing.
    std::vector<std::vector<unsigned char>> compressed(static_cast<std::size_t>(across));
    bool ok = true;
#pragma omp parallel if (across > 1)
    {
        TileDeflater deflater;
        std::vector<T> tile;
        bool mine = deflater.ready;
        try {
            tile.resize(kTileSamples);
        } catch (const std::bad_alloc&) {
            // An exception must not leave the parallel region, so the failed allocation becomes a
            // flag.
            mine = false;
        }
#pragma omp for schedule(dynamic, 1)
        // A thread whose setup failed still enters the loop, as OpenMP requires of the whole team,
        // and passes over its share; a failure midway skips the rest of that share likewise.
        for (std::int32_t column = 0; column < across; ++column)
            if (mine)
                mine = compress_tile(tiff, column, rows, tile, deflater, compressed[static_cast<std::size_t>(column)]);
        if (!mine) {
#pragma omp atomic write
            ok = false;
        }
    }
    // Tiles are numbered along each row, then down: with 5 across, tile row 2 starts at tile 10.
    const std::uint32_t first = static_cast<std::uint32_t>(tiff.tile_rows_written) * static_cast<std::uint32_t>(across);
    for (std::int32_t column = 0; ok && column < across; ++column) {
        std::vector<unsigned char>& data = compressed[static_cast<std::size_t>(column)];
        ok = TIFFWriteRawTile(tiff.tif, first + static_cast<std::uint32_t>(column), data.data(),
                              static_cast<tmsize_t>(data.size())) == static_cast<tmsize_t>(data.size());
        // Swapping with an empty vector releases the memory right after the write; clear() would
        // keep the capacity.
        std::vector<unsigned char>().swap(data);
    }
    // add_grey_tiff_rows derives the fill of the buffer from this count, so raising it is what
    // empties the buffer.
    ++tiff.tile_rows_written;
    return ok;
}

bool flush_tile_row(TiffRows& tiff, std::int32_t rows)
{
    return tiff.depth == 16 ? write_tile_row<std::uint16_t>(tiff, rows) : write_tile_row<std::uint8_t>(tiff, rows);
}

// Closes the writer and returns false, so that callers can return its result. TIFFCleanup frees
// libtiff's state without writing a directory, and errno is restored last because the clean-up may
// change it.
bool fail(TiffRows& tiff)
{
    tiff.failed = true;
    if (tiff.tif) {
        TIFFCleanup(tiff.tif);
        tiff.tif = nullptr;
    }
    std::vector<unsigned char>().swap(tiff.held);
    if (tiff.write_error != 0)
        errno = tiff.write_error;
    return false;
}

// The last row of tiles may be short: a height of kTiffTile + 10 gives kTiffTile rows, then 10.
std::int32_t rows_of_tile_row(const TiffRows& tiff)
{
    return std::min(kTiffTile, tiff.height - tiff.tile_rows_written * kTiffTile);
}

} // namespace

// Decided from the worst case, because the offset size is fixed when the file is opened, before
// any tile is compressed. A tile of 65536 bytes counts as 65536 + 5 * 5 + 6 = 65567.
bool needs_bigtiff(std::int32_t width, std::int32_t height, int depth, std::size_t carried_bytes)
{
    const std::uint64_t tiles = std::uint64_t(tiles_across(width)) * std::uint64_t(tiles_across(height));
    const std::uint64_t tile_bytes = kTileSamples * sample_bytes(depth);
    // deflate's bound for stored blocks: 5 bytes per 16 KiB block, the zlib
    // header and check.
    const std::uint64_t worst_tile = tile_bytes + 5 * (tile_bytes / 16384 + 1) + 6;
    return tiles * worst_tile + carried_bytes > kClassicLimit;
}

std::uint64_t tiff_encoder_bytes(std::int32_t width, int depth)
{
    // Counted at the padded width. The held rows and the compressed tiles made from them exist
    // together, hence twice this below.
    const std::uint64_t row_of_tiles = std::uint64_t(tiles_across(width)) * kTileSamples * sample_bytes(depth);
    return 2 * row_of_tiles;
}

TiffRows::~TiffRows()
{
    // Reached with tif set only when writing was abandoned; end_grey_tiff and fail() both clear
    // it, so nothing is freed twice.
    if (tif)
        TIFFCleanup(tif);
}

bool begin_grey_tiff(TiffRows& tiff, int depth, std::int32_t width, std::int32_t height, const CarriedTags& tags,
                     int fd)
{
    // Stays set until everything below has succeeded, so a writer that did not open refuses rows.
    tiff.failed = true;
    tiff.depth = depth;
    tiff.width = width;
    tiff.height = height;
    tiff.rows_received = 0;
    tiff.tile_rows_written = 0;
    tiff.fd = fd;
    tiff.write_error = 0;
    if (width <= 0 || height <= 0 || (depth != 8 && depth != 16))
        return false;
    std::size_t carried_bytes = 0;
    for (const TiffTag& tag : tags.tags)
        carried_bytes += tag.value.size() + 20;

    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, ignore_message, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_message, nullptr);
    // The "8" asks for BigTIFF. Neither mode names a byte order, so libtiff uses the machine's
    // own, which is also that of the 16-bit samples in the raw tiles.
    const char* mode = needs_bigtiff(width, height, depth, carried_bytes) ? "w8" : "w";
    tiff.tif = TIFFClientOpenExt("output", mode, &tiff, read_nothing, write_to, seek_to, keep_open, size_of,
                                 map_nothing, unmap_nothing, options);
    TIFFOpenOptionsFree(options);
    if (!tiff.tif)
        return fail(tiff);
    TIFF* tif = tiff.tif;
    const bool set = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) &&
                     TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) &&
                     TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, depth) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                     TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
                     TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                     TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                     TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
                     TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
                     TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTiffTile) && TIFFSetField(tif, TIFFTAG_TILELENGTH, kTiffTile) &&
                     write_carried_tags(tif, tags);
    if (!set)
        return fail(tiff);
    try {
        // An image lower than one tile needs only its own rows held.
        tiff.held.resize(static_cast<std::size_t>(std::min(kTiffTile, height)) * static_cast<std::size_t>(width) *
                         sample_bytes(depth));
    } catch (const std::bad_alloc&) {
        return fail(tiff);
    }
    tiff.failed = false;
    return true;
}

bool add_grey_tiff_rows(TiffRows& tiff, const void* samples, std::int32_t rows)
{
    if (tiff.failed)
        return false;
    // More rows than the image has left end the writer for good; zero rows are accepted and do
    // nothing.
    if (rows < 0 || rows > tiff.height - tiff.rows_received)
        return fail(tiff);
    const std::size_t row_bytes = static_cast<std::size_t>(tiff.width) * sample_bytes(tiff.depth);
    const auto* from = static_cast<const unsigned char*>(samples);
    while (rows > 0) {
        // Rows waiting in the buffer: with one tile row written and kTiffTile + 30 rows received,
        // 30.
        const std::int32_t held_rows = tiff.rows_received - tiff.tile_rows_written * kTiffTile;
        const std::int32_t wanted = rows_of_tile_row(tiff);
        const std::int32_t taken = std::min(rows, wanted - held_rows);
        std::memcpy(tiff.held.data() + static_cast<std::size_t>(held_rows) * row_bytes, from,
                    static_cast<std::size_t>(taken) * row_bytes);
        from += static_cast<std::size_t>(taken) * row_bytes;
        rows -= taken;
        tiff.rows_received += taken;
        // The flush happens as soon as the tile row is complete, including a short last one, so
        // end_grey_tiff has no samples left to write.
        if (held_rows + taken == wanted && !flush_tile_row(tiff, wanted))
            return fail(tiff);
    }
    return true;
}

bool end_grey_tiff(TiffRows& tiff)
{
    if (tiff.failed || tiff.rows_received != tiff.height)
        return fail(tiff);
    // The directory goes after the tiles; TIFFClose would write it too,
    // but without saying whether that worked.
    if (!TIFFWriteDirectory(tiff.tif) || tiff.write_error != 0)
        return fail(tiff);
    TIFFClose(tiff.tif);
    tiff.tif = nullptr;
    std::vector<unsigned char>().swap(tiff.held);
    tiff.failed = true; // done: nothing more may come
    // Checked again because TIFFClose returns nothing, and a write failing inside it shows only
    // here.
    return tiff.write_error == 0;
}

bool write_grey_tiff(int fd, const void* samples, int depth, std::int32_t width, std::int32_t height,
                     const CarriedTags& tags)
{
    TiffRows tiff;
    // Stops at the first step that fails; the descriptor stays open either way.
    return begin_grey_tiff(tiff, depth, width, height, tags, fd) && add_grey_tiff_rows(tiff, samples, height) &&
           end_grey_tiff(tiff);
}

} // namespace fracenhance::io
