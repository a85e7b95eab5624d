// The functions the browser module calls: decoding a file's bytes with
// stb_image, under the tool's size rules, and the rounds of the tiled
// enhancement over one band of rows that a worker holds.
//
// A band is the rows [top, top + rows) of the whole image at full width,
// cut into tiles of at most kTileColumns columns, whose tap rows stay in the
// cache; their magnitudes go straight into one plane of the band's rows. It
// keeps each tile's samples with the halo its results read,
// gathered once, for every enhancement of the image; within a run it keeps
// what the next round needs (the variances, then the magnitudes), so no
// round computes again what an earlier one made.
#include <fracenhance/tiled.hpp>

#include "file_io/file_density.hpp"
#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"
#include "resource_limits/resource_limits.hpp"
#include "tiled/halo_plane.hpp"

#include <emscripten/emscripten.h>
#include <stb_image.h>
#include <wasm_simd128.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace fracenhance;

namespace {

// What fe_probe and fe_decode return, in the order of the page's messages.
enum Status : int {
    kOk = 0,
    kUnknownFormat = 1,
    kCorrupt = 2,
    kTooManyPixels = 3,
    kBeyondBrowser = 4,
    kNotInBrowser = 5,
    kOutOfMemory = 6,
};

bool starts_with(const unsigned char* data, int size, const char* signature, int length)
{
    return size >= length && std::memcmp(data, signature, static_cast<std::size_t>(length)) == 0;
}

// Formats the tool reads with libraries that this module leaves out.
bool not_in_browser(const unsigned char* data, int size)
{
    const bool tiff = starts_with(data, size, "II*\0", 4) || starts_with(data, size, "MM\0*", 4) ||
                      starts_with(data, size, "II+\0", 4) || starts_with(data, size, "MM\0+", 4);
    const bool webp = size >= 12 && starts_with(data, size, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0;
    return tiff || webp;
}

// A BMP whose rows are stored top first has a negative height in its
// header, which the info call passes on as it is.
int stored_height(int height)
{
    return height == INT32_MIN ? 0 : std::abs(height);
}

struct Band {
    std::int64_t whole_width = 0, whole_height = 0;
    int depth = 8;
    TileArea rows;                 // the band itself
    TileArea area;                 // the samples it holds
    Plane samples;                 // area.width x area.height, row-major, until gathered
    std::vector<TileArea> tiles;   // the band cut into columns
    std::vector<tiled::HaloPlane> halos; // per tile
    std::vector<Plane> variances;  // per tile, from the first histogram round
    // The band's magnitudes from the range round, whole_width x rows after
    // kHaloSide values of room, so that the kernels write the tiles' rows
    // straight into place; kept for the next run.
    Plane magnitude_room;
    MedianBucket bucket;
    Histogram histogram;           // the last round's counts, as doubles for the page
    std::vector<double> counts;
    std::vector<std::uint8_t> bytes;
    WordPlane words;
    std::vector<std::uint8_t> source_bytes; // the samples at depth 8, which the measures compare with
    double sums[3] = {0, 0, 0};    // squared error, sum and sum of squares at depth 8
};

// Long rows: each row kernel call then does more work per call into the
// module's code, and nine tap rows of 2048 samples still fit the cache.
constexpr std::int32_t kTileColumns = 2048;

TileSource source_of(const Band& band)
{
    return TileSource{band.samples.data(), band.area.width, band.area, band.whole_width, band.whole_height};
}

void cut_into_tiles(Band& band)
{
    const std::int64_t width = band.whole_width;
    const std::int64_t columns = (width + kTileColumns - 1) / kTileColumns;
    for (std::int64_t c = 0; c < columns; ++c) {
        const std::int64_t x0 = width * c / columns, x1 = width * (c + 1) / columns;
        band.tiles.push_back(TileArea{x0, band.rows.y, static_cast<std::int32_t>(x1 - x0), band.rows.height});
    }
}

void counts_as_doubles(Band& band)
{
    band.counts.assign(band.histogram.begin(), band.histogram.end());
}

Histogram histogram_of(const double* counts)
{
    Histogram h(kHistogramBins);
    for (std::size_t i = 0; i < kHistogramBins; ++i)
        h[i] = static_cast<std::uint64_t>(counts[i]);
    return h;
}

std::size_t band_size(const Band& band)
{
    return plane_size(static_cast<std::int32_t>(band.whole_width), band.rows.height);
}

float* band_magnitudes(Band& band)
{
    const std::size_t room = tiled::kHaloSide + band_size(band);
    if (band.magnitude_room.size() != room)
        band.magnitude_room.resize(room);
    return band.magnitude_room.data() + tiled::kHaloSide;
}

// Where tile t's magnitudes go in the band's plane.
tiled::Destination tile_destination(Band& band, std::size_t t)
{
    const std::int64_t x = band.tiles[t].x;
    return tiled::Destination{band_magnitudes(band) + x, static_cast<std::ptrdiff_t>(band.whole_width),
                              static_cast<std::ptrdiff_t>(tiled::kHaloSide + x)};
}

void put_range(const MagnitudeRange& r, float* range)
{
    range[0] = r.lo;
    range[1] = r.hi;
}

// The four 32-bit lanes added up.
std::uint64_t lane_total(v128_t lanes)
{
    return std::uint64_t{wasm_u32x4_extract_lane(lanes, 0)} + wasm_u32x4_extract_lane(lanes, 1) +
           wasm_u32x4_extract_lane(lanes, 2) + wasm_u32x4_extract_lane(lanes, 3);
}

// Sums of the measures of out against in, added to sums: squared error,
// sum and sum of squares, whole numbers below 2^53 for any image the tool
// takes, so exact in any order. Sixteen pixels at a time, the squares by
// dot products of 16-bit lanes; runs of 4096 pixels keep each 32-bit lane
// below 2^32.
void add_measure_sums(const std::uint8_t* in, const std::uint8_t* out, std::size_t n, std::uint64_t* sums)
{
    std::size_t i = 0;
    while (i + 16 <= n) {
        const std::size_t run_end = std::min(n, i + 4096);
        v128_t error = wasm_i32x4_splat(0), sum = error, squares = error;
        for (; i + 16 <= run_end; i += 16) {
            const v128_t a = wasm_v128_load(in + i), b = wasm_v128_load(out + i);
            const v128_t b_low = wasm_u16x8_extend_low_u8x16(b), b_high = wasm_u16x8_extend_high_u8x16(b);
            const v128_t d_low = wasm_i16x8_sub(wasm_u16x8_extend_low_u8x16(a), b_low);
            const v128_t d_high = wasm_i16x8_sub(wasm_u16x8_extend_high_u8x16(a), b_high);
            error = wasm_i32x4_add(error, wasm_i32x4_add(wasm_i32x4_dot_i16x8(d_low, d_low),
                                                         wasm_i32x4_dot_i16x8(d_high, d_high)));
            squares = wasm_i32x4_add(squares, wasm_i32x4_add(wasm_i32x4_dot_i16x8(b_low, b_low),
                                                             wasm_i32x4_dot_i16x8(b_high, b_high)));
            sum = wasm_i32x4_add(sum, wasm_u32x4_extadd_pairwise_u16x8(wasm_u16x8_extadd_pairwise_u8x16(b)));
        }
        sums[0] += lane_total(error);
        sums[1] += lane_total(sum);
        sums[2] += lane_total(squares);
    }
    for (; i < n; ++i) {
        const std::int32_t d = std::int32_t{in[i]} - std::int32_t{out[i]};
        sums[0] += static_cast<std::uint64_t>(d * d);
        sums[1] += out[i];
        sums[2] += std::uint64_t{out[i]} * out[i];
    }
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void* fe_malloc(int size)
{
    return std::malloc(static_cast<std::size_t>(size > 0 ? size : 1));
}

EMSCRIPTEN_KEEPALIVE void fe_free(void* p)
{
    std::free(p);
}

// The kernels in use: "wasm-simd128", or "scalar" when forced.
EMSCRIPTEN_KEEPALIVE const char* fe_kernel_path()
{
    return kernels::kernel_path().name;
}

// The tool's checks before decoding: a format this module reads, a header
// that names a size, the pixel-count rule, a file large enough for the size
// it claims, and the page's own limit. out[0], out[1]: width and height.
EMSCRIPTEN_KEEPALIVE int fe_probe(const unsigned char* data, int size, double max_pixels, int* out)
{
    if (not_in_browser(data, size))
        return kNotInBrowser;
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, size, &width, &height, &channels))
        return std::strcmp(stbi_failure_reason(), "unknown image type") == 0 ? kUnknownFormat : kCorrupt;
    height = stored_height(height);
    out[0] = width;
    out[1] = height;
    if (!limits::fits_pixel_count(width, height))
        return kTooManyPixels;
    const std::int64_t pixels = std::int64_t{width} * height;
    const std::size_t head = std::min<std::size_t>(static_cast<std::size_t>(size), io::kFileHeadBytes);
    if (!io::claim_fits_file(pixels, static_cast<std::uint64_t>(size), io::densest_packing(data, head)))
        return kCorrupt;
    if (static_cast<double>(pixels) > max_pixels)
        return kBeyondBrowser;
    return kOk;
}

// The milliseconds the tool lets a decoder of that many pixels run.
EMSCRIPTEN_KEEPALIVE double fe_decode_wall_ms(double pixels)
{
    return static_cast<double>(limits::decode_wall_ns(static_cast<std::int64_t>(pixels))) / 1e6;
}

// The grey samples stbi_load(..., 1) gives, or at depth 16 the 16-bit
// samples of 16-bit files and the bytes of 8-bit ones widened. out[0],
// out[1]: width and height; out[2]: the samples, which the caller frees
// with fe_free.
EMSCRIPTEN_KEEPALIVE int fe_decode(const unsigned char* data, int size, int depth, int* out)
{
    int width = 0, height = 0, channels = 0;
    void* samples = nullptr;
    if (depth == 16 && stbi_is_16_bit_from_memory(data, size)) {
        samples = stbi_load_16_from_memory(data, size, &width, &height, &channels, 1);
    } else {
        auto* grey = stbi_load_from_memory(data, size, &width, &height, &channels, 1);
        samples = grey;
        if (grey && depth == 16) {
            const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
            auto* words = static_cast<std::uint16_t*>(std::malloc(n * 2 + 1));
            if (words)
                std::copy(grey, grey + n, words);
            stbi_image_free(grey);
            samples = words;
            if (!words)
                return kOutOfMemory;
        }
    }
    if (!samples)
        return std::strcmp(stbi_failure_reason(), "outofmem") == 0 ? kOutOfMemory : kCorrupt;
    out[0] = width;
    out[1] = height;
    out[2] = static_cast<int>(reinterpret_cast<std::uintptr_t>(samples));
    return kOk;
}

// A band of rows [top, top + rows) of a whole_width x whole_height image,
// holding the source rows [source_top, source_top + source_rows), which
// the caller writes through fe_band_samples as integers of depth bits.
EMSCRIPTEN_KEEPALIVE Band* fe_band_new(int depth, int whole_width, int whole_height, int top, int rows,
                                       int source_top, int source_rows)
{
    auto* band = new Band;
    band->whole_width = whole_width;
    band->whole_height = whole_height;
    band->depth = depth;
    band->rows = TileArea{0, top, whole_width, rows};
    band->area = TileArea{0, source_top, whole_width, source_rows};
    band->samples.resize(plane_size(whole_width, source_rows));
    cut_into_tiles(*band);
    return band;
}

// Room for the band's source samples as integers; fe_band_take converts
// them into its plane.
EMSCRIPTEN_KEEPALIVE void* fe_band_samples_room(Band* band)
{
    const std::size_t n = band->samples.size();
    if (band->depth == 16) {
        band->words.resize(n);
        return band->words.data();
    }
    band->bytes.resize(n);
    return band->bytes.data();
}

EMSCRIPTEN_KEEPALIVE void fe_band_take(Band* band)
{
    if (band->depth == 16)
        std::copy(band->words.begin(), band->words.end(), band->samples.begin());
    else
        std::copy(band->bytes.begin(), band->bytes.end(), band->samples.begin());
    band->source_bytes.swap(band->bytes);
    std::vector<std::uint8_t>().swap(band->bytes);
    WordPlane().swap(band->words);
    const TileSource source = source_of(*band);
    for (const TileArea& tile : band->tiles)
        band->halos.push_back(tiled::gather_halo_plane(source, tile));
    Plane().swap(band->samples);
}

EMSCRIPTEN_KEEPALIVE void fe_band_free(Band* band)
{
    delete band;
}

// Fixed order: the tiles' magnitudes, kept; range[0], range[1] their
// smallest and largest finite value.
EMSCRIPTEN_KEEPALIVE void fe_band_fixed(Band* band, float alpha, float* range)
{
    band->variances.clear();
    MagnitudeRange r;
    for (std::size_t t = 0; t < band->tiles.size(); ++t)
        r = merge_ranges(r, tiled::halo_magnitudes_fixed(band->halos[t], band->tiles[t], alpha,
                                                         tile_destination(*band, t)));
    put_range(r, range);
}

// Adaptive, first round: the tiles' variances, kept, and their counts by
// upper bits (kHistogramBins doubles, valid until the next call).
EMSCRIPTEN_KEEPALIVE const double* fe_band_upper_counts(Band* band)
{
    band->variances.clear();
    band->histogram.assign(kHistogramBins, 0);
    for (std::size_t t = 0; t < band->tiles.size(); ++t) {
        band->variances.push_back(tiled::halo_variance(band->halos[t], band->tiles[t]));
        count_upper_bits(band->variances.back(), band->histogram);
    }
    counts_as_doubles(*band);
    return band->counts.data();
}

// Adaptive, second round, given the whole image's upper counts: the bucket
// that holds the median, and the counts of its values by lower bits (all
// zero when no variance is positive).
EMSCRIPTEN_KEEPALIVE const double* fe_band_lower_counts(Band* band, const double* upper_total)
{
    band->bucket = median_bucket(histogram_of(upper_total));
    band->histogram.assign(kHistogramBins, 0);
    if (band->bucket.found)
        for (const Plane& v : band->variances)
            count_lower_bits(v, band->bucket, band->histogram);
    counts_as_doubles(*band);
    return band->counts.data();
}

// Adaptive, third round, given the whole image's lower counts: the median,
// then the tiles' magnitudes from their variances, kept, and their range.
EMSCRIPTEN_KEEPALIVE float fe_band_adaptive(Band* band, const double* lower_total, float* range)
{
    const float median = median_from_lower(band->bucket, histogram_of(lower_total));
    MagnitudeRange r;
    for (std::size_t t = 0; t < band->tiles.size(); ++t)
        r = merge_ranges(r, tiled::halo_magnitudes_adaptive(band->halos[t], band->tiles[t], median,
                                                            std::move(band->variances[t]),
                                                            tile_destination(*band, t)));
    band->variances.clear();
    put_range(r, range);
    return median;
}

// The last round: the band's results, stretched with the whole image's
// range, whole_width x rows samples of depth bits (valid until the next
// call). At depth 8 the sums of the measures against the samples, in
// whole numbers, go to fe_band_sums, each row summed as it is stretched.
EMSCRIPTEN_KEEPALIVE const void* fe_band_stretch(Band* band, float lo, float hi)
{
    const kernels::ValueRange all{lo, hi};
    const std::size_t n = band_size(*band);
    const float* magnitudes = band_magnitudes(*band);
    if (band->depth == 16) {
        band->words = kernels::stretch_to_words(magnitudes, static_cast<std::int64_t>(n), all);
        return band->words.data();
    }
    band->bytes.resize(n);
    const auto width = static_cast<std::size_t>(band->whole_width);
    const std::uint8_t* in = band->source_bytes.data() + (band->rows.y - band->area.y) * band->whole_width;
    std::uint8_t* out = band->bytes.data();
    const auto row = static_cast<std::int64_t>(width);
    std::uint64_t sums[3] = {0, 0, 0};
    for (std::size_t begin = 0; begin < n; begin += width) {
        for (std::int64_t piece = 0; piece < kernels::stretch_pieces(row); ++piece)
            kernels::stretch_piece_to_bytes(magnitudes + begin, row, all, out + begin, piece);
        add_measure_sums(in + begin, out + begin, width, sums);
    }
    for (int k = 0; k < 3; ++k)
        band->sums[k] = static_cast<double>(sums[k]);
    return band->bytes.data();
}

EMSCRIPTEN_KEEPALIVE const double* fe_band_sums(Band* band)
{
    return band->sums;
}

} // extern "C"
