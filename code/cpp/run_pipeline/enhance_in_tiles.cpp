#include "run_pipeline/enhance_in_tiles.hpp"

#include "kernels/kernels.hpp"
#include "resource_limits/resource_limits.hpp"

#include <fracenhance/tiled.hpp>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace fracenhance::cli {

namespace {

// Rows [first, first + count) of an image's samples, row by row at data:
// all of them, or the window of a band.
template <class Sample>
struct SampleRows {
    const Sample* data = nullptr;
    std::int64_t first = 0;
    std::int32_t width = 0, height = 0;
    const Sample* row(std::int64_t y) const { return data + (y - first) * width; }
};

// The samples the tile reads as floats, its halo included, in buffer,
// which keeps its storage from tile to tile.
template <class Sample>
TileSource tile_source(const SampleRows<Sample>& rows, const TileArea& tile, Plane& buffer)
{
    const TileArea area = tile_source_area(tile, rows.width, rows.height);
    buffer.resize(plane_size(area.width, area.height));
    for (std::int32_t i = 0; i < area.height; ++i) {
        const Sample* in = rows.row(area.y + i) + area.x;
        float* out = buffer.data() + static_cast<std::ptrdiff_t>(i) * area.width;
        for (std::int32_t j = 0; j < area.width; ++j)
            out[j] = static_cast<float>(in[j]);
    }
    return TileSource{buffer.data(), area.width, area, rows.width, rows.height};
}

// Calls visit(source, tile) for every tile of rows top to bottom, each on
// one thread: the enhancement's own loops inside run on that thread alone,
// whatever nesting the runtime allows, and a thread that the system keeps
// waiting holds up only its tile. Per-thread parts of a statistic must
// combine in any order.
//
// A tile's planes are made on its thread, so an allocation can fail inside
// the parallel region, where an exception must not escape: the first one
// is kept, the tiles not yet begun are skipped, and it is thrown again
// once the threads have joined.
//
// Each tile done advances progress (when not null) by its pixels.
template <class Sample, class Visit>
void for_each_tile(const SampleRows<Sample>& rows, std::int32_t top, std::int32_t bottom, const Visit& visit,
                   ImageProgress* progress)
{
    const std::int32_t width = rows.width;
    const limits::TileSize size = limits::file_tile_size(width, rows.height);
    const std::int64_t across = (width - 1) / size.width + 1;
    const std::int64_t tiles = across * ((bottom - top - 1) / size.height + 1);
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
#pragma omp parallel
    {
        omp_set_num_threads(1);
        Plane buffer;
#pragma omp for schedule(dynamic)
        for (std::int64_t t = 0; t < tiles; ++t) {
            if (failed.load(std::memory_order_relaxed))
                continue;
            kernels::piece_taken();
            TileArea tile{t % across * size.width, top + t / across * size.height, 0, 0};
            tile.width = static_cast<std::int32_t>(std::min<std::int64_t>(size.width, width - tile.x));
            tile.height = static_cast<std::int32_t>(std::min<std::int64_t>(size.height, bottom - tile.y));
            try {
                visit(tile_source(rows, tile, buffer), tile);
                advance_pass(progress, std::int64_t{tile.width} * tile.height);
            } catch (...) {
#pragma omp critical(fracenhance_tile_failure)
                if (!failure)
                    failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The whole samples in memory: every band finds its rows there.
template <class Sample>
struct WholeSamples {
    SampleRows<Sample> all;
    void begin() {}
    SampleRows<Sample> cover(std::int32_t, std::int32_t) const { return all; }
    void end() {}
};

// The rows of a stream that the band being worked on reads: a window that
// slides down the image, the rows it no longer needs moved out and the
// next ones read in behind. While a band is worked on, a reader thread
// already reads the rows the next band adds, into the room behind them,
// so that the decoders work while the tiles are computed.
template <class Sample>
struct StreamWindow {
    RowStream<Sample>& stream;
    std::int32_t band_rows;
    std::unique_ptr<Sample[]> rows;
    std::int64_t capacity = 0;        // rows the window holds at most
    std::int64_t first = 0, next = 0; // rows [first, next) are held
    std::int64_t ahead = 0;           // rows [next, ahead) are being read
    std::thread reader;
    std::exception_ptr reader_failure;

    StreamWindow(RowStream<Sample>& s, std::int32_t rows_per_band) : stream(s), band_rows(rows_per_band) {}
    StreamWindow(const StreamWindow&) = delete;
    StreamWindow& operator=(const StreamWindow&) = delete;
    ~StreamWindow()
    {
        if (reader.joinable())
            reader.join();
    }

    template <class Call>
    void timed(const Call& call)
    {
        const std::int64_t start = limits::monotonic_ns();
        call();
        stream.waited_ns += limits::monotonic_ns() - start;
    }
    // The rows [lo, hi) that the band of rows [top, bottom) reads.
    void source_rows(std::int32_t top, std::int32_t bottom, std::int64_t& lo, std::int64_t& hi) const
    {
        const TileArea area = tile_source_area(TileArea{0, top, stream.width, bottom - top}, stream.width, stream.height);
        lo = area.y;
        hi = area.y + area.height;
    }
    // Waits for the reader thread; its rows are then held.
    void settle()
    {
        if (!reader.joinable())
            return;
        timed([&] { reader.join(); });
        next = ahead;
        if (reader_failure)
            std::rethrow_exception(std::exchange(reader_failure, nullptr));
    }
    void begin()
    {
        settle();
        if (!rows) {
            // Two bands' new rows beside the halo: the one worked on and the
            // next one being read.
            capacity = std::min<std::int64_t>(stream.height, band_window_rows(band_rows, stream.height) + band_rows);
            rows.reset(new Sample[static_cast<std::size_t>(capacity * stream.width)]);
        }
        first = next = ahead = 0;
        timed([&] { stream.begin_pass(); });
    }
    SampleRows<Sample> cover(std::int32_t top, std::int32_t bottom)
    {
        settle();
        const std::int64_t width = stream.width;
        std::int64_t lo = 0, hi = 0;
        source_rows(top, bottom, lo, hi);
        if (lo < first)
            throw std::logic_error("a band reads rows above its window");
        const std::int64_t drop = std::min(lo, next) - first;
        if (drop > 0) {
            std::memmove(rows.get(), rows.get() + drop * width,
                         static_cast<std::size_t>((next - first - drop) * width) * sizeof(Sample));
            first += drop;
        }
        if (next < first) // rows no band reads: read and let go
            next = first;
        if (hi > next) {
            if (hi - first > capacity)
                throw std::logic_error("a band reads more rows than its window holds");
            timed([&] { stream.read(rows.get() + (next - first) * width, hi - next); });
            next = hi;
        }
        // The next band's new rows, read while this band is worked on.
        if (bottom < stream.height) {
            std::int64_t next_lo = 0, next_hi = 0;
            source_rows(bottom, std::min(stream.height, bottom + band_rows), next_lo, next_hi);
            if (next_hi > next && next_hi - first <= capacity) {
                ahead = next_hi;
                Sample* at = rows.get() + (next - first) * width;
                const std::int64_t count = next_hi - next;
                reader = std::thread([this, at, count] {
                    try {
                        stream.read(at, count);
                    } catch (...) {
                        reader_failure = std::current_exception();
                    }
                });
            }
        }
        return SampleRows<Sample>{rows.get(), first, stream.width, stream.height};
    }
    void end()
    {
        settle();
        timed([&] { stream.end_pass(); });
    }
};

// Runs visit(rows, top, bottom) for every band of band_rows rows, top to
// bottom, with the rows the band's tiles read.
template <class Source, class Visit>
void over_bands(Source& source, std::int32_t height, std::int32_t band_rows, const Visit& visit)
{
    source.begin();
    for (std::int32_t top = 0; top < height; top += band_rows) {
        const std::int32_t bottom = std::min(height, top + band_rows);
        visit(source.cover(top, bottom), top, bottom);
    }
    source.end();
}

// The sums of the measures over bytes, in whole numbers: below 2^53 for
// any image the tool takes (65025 * 2^31 at most), so adding them up as
// doubles in the plane's own order rounds nothing, and these, gathered
// in any order, are those very sums.
struct WholeSums {
    std::uint64_t squared_error = 0, sum = 0, sum_of_squares = 0, count = 0;
};

void add_tile_sums(WholeSums& sums, const SampleRows<std::uint8_t>& samples, const TileArea& tile,
                   const BytePlane& stretched)
{
    for (std::int32_t i = 0; i < tile.height; ++i) {
        const std::uint8_t* in = samples.row(tile.y + i) + tile.x;
        const std::uint8_t* out = stretched.data() + static_cast<std::ptrdiff_t>(i) * tile.width;
        std::uint32_t squared_error = 0, sum = 0, sum_of_squares = 0; // a row of 512 fits
        for (std::int32_t j = 0; j < tile.width; ++j) {
            const std::int32_t d = std::int32_t{in[j]} - std::int32_t{out[j]};
            squared_error += static_cast<std::uint32_t>(d * d);
            sum += out[j];
            sum_of_squares += std::uint32_t{out[j]} * out[j];
        }
        sums.squared_error += squared_error;
        sums.sum += sum;
        sums.sum_of_squares += sum_of_squares;
    }
    sums.count += static_cast<std::uint64_t>(tile.width) * static_cast<std::uint64_t>(tile.height);
}

// The median of the positive variances of the whole image, as the
// adaptive enhancement finds it in its variance plane. Counts add up in
// any order.
// The passes of each mode over the image, for the progress line: the
// adaptive mode's two counting passes of the median, then in both modes
// the range of the magnitudes and the stretched result.
constexpr int kAdaptivePasses = 4;
constexpr int kFixedPasses = 2;

template <class Source>
float positive_variance_median(Source& source, std::int32_t width, std::int32_t height, std::int32_t band_rows,
                               ImageProgress* progress)
{
    int pass = 0;
    const auto count_all = [&](const auto& count) {
        begin_pass(progress, ++pass, kAdaptivePasses, std::int64_t{width} * height);
        Histogram total(kHistogramBins, 0);
        std::vector<Histogram> parts(static_cast<std::size_t>(omp_get_max_threads()));
        over_bands(source, height, band_rows, [&](const auto& rows, std::int32_t top, std::int32_t bottom) {
            for_each_tile(rows, top, bottom, [&](const TileSource& tile_source, const TileArea& tile) {
                Histogram& part = parts[static_cast<std::size_t>(omp_get_thread_num())];
                if (part.empty())
                    part.assign(kHistogramBins, 0);
                count(tile_variance(tile_source, tile), part);
            }, progress);
        });
        for (const Histogram& part : parts)
            if (!part.empty())
                add_histogram(total, part);
        return total;
    };
    const MedianBucket bucket =
        median_bucket(count_all([](const Plane& variance, Histogram& part) { count_upper_bits(variance, part); }));
    if (!bucket.found)
        return median_from_lower(bucket, Histogram(kHistogramBins, 0));
    return median_from_lower(bucket, count_all([&](const Plane& variance, Histogram& part) {
                                 count_lower_bits(variance, bucket, part);
                             }));
}

// The enhancement over the source: the passes of the statistics in bands
// of statistics_rows (the whole image at once when it is in memory), the
// stretch in bands of band_rows. hand(rows, top, band, count) gets each
// band of the result with the samples' rows; measure(rows, stretched,
// tile) sees each tile's result on its thread.
template <class Result, class Source, class Hand, class Measure>
void enhance_tiles(Source& source, std::int32_t width, std::int32_t height, float alpha,
                   std::int32_t statistics_rows, std::int32_t band_rows, const Hand& hand, const Measure& measure,
                   ImageProgress* progress = nullptr)
{
    const bool adaptive = alpha <= 0.0f;
    const float median =
        adaptive ? positive_variance_median(source, width, height, statistics_rows, progress) : 0.0f;
    const int passes = adaptive ? kAdaptivePasses : kFixedPasses;
    const std::int64_t pixels = std::int64_t{width} * height;
    const auto magnitudes = [&](const TileSource& tile_source, const TileArea& tile) {
        return adaptive ? tile_magnitudes_adaptive(tile_source, tile, median)
                        : tile_magnitudes_fixed(tile_source, tile, alpha);
    };
    // The smallest and largest finite magnitude are the same whatever
    // order the tiles' ranges merge in.
    MagnitudeRange range;
    begin_pass(progress, passes - 1, passes, pixels);
    over_bands(source, height, statistics_rows, [&](const auto& rows, std::int32_t top, std::int32_t bottom) {
        for_each_tile(rows, top, bottom, [&](const TileSource& tile_source, const TileArea& tile) {
            const MagnitudeRange part = magnitude_range(magnitudes(tile_source, tile));
#pragma omp critical(fracenhance_tile_range)
            range = merge_ranges(range, part);
        }, progress);
    });
    // The result exists only a band at a time: each band's tiles are
    // computed again, stretched into it and handed on.
    Result band;
    begin_pass(progress, passes, passes, pixels);
    over_bands(source, height, band_rows, [&](const auto& rows, std::int32_t top, std::int32_t bottom) {
        band.resize(plane_size(width, bottom - top));
        for_each_tile(rows, top, bottom, [&](const TileSource& tile_source, const TileArea& tile) {
            Result stretched;
            if constexpr (sizeof(typename Result::value_type) == 1)
                stretched = stretch_tile(magnitudes(tile_source, tile), range);
            else
                stretched = stretch_tile_words(magnitudes(tile_source, tile), range);
            measure(rows, stretched, tile);
            for (std::int32_t i = 0; i < tile.height; ++i)
                std::copy_n(stretched.begin() + static_cast<std::ptrdiff_t>(i) * tile.width, tile.width,
                            band.begin() + (tile.y - top + i) * width + tile.x);
        }, progress);
        hand(rows, top, band.data(), bottom - top);
    });
}

std::int32_t whole_band_rows(std::int32_t width, std::int32_t height, std::size_t sample_bytes)
{
    return limits::file_band_rows(width, height, omp_get_max_threads(), sample_bytes);
}

template <class Result, class Samples>
Result enhance_tiles(const Samples& samples, std::int32_t width, std::int32_t height, float alpha)
{
    using Sample = typename Samples::value_type;
    Result result;
    result.reserve(plane_size(width, height));
    WholeSamples<Sample> source{{samples.data(), 0, width, height}};
    enhance_tiles<Result>(
        source, width, height, alpha, height, whole_band_rows(width, height, sizeof(Sample)),
        [&](const auto&, std::int32_t, const Sample* rows, std::int32_t count) {
            result.insert(result.end(), rows, rows + plane_size(width, count));
        },
        [](const auto&, const Result&, const TileArea&) {});
    return result;
}

MeasureSums sums_of(const std::vector<WholeSums>& parts)
{
    WholeSums whole;
    for (const WholeSums& part : parts) {
        whole.squared_error += part.squared_error;
        whole.sum += part.sum;
        whole.sum_of_squares += part.sum_of_squares;
        whole.count += part.count;
    }
    MeasureSums sums;
    sums.squared_error = static_cast<double>(whole.squared_error);
    sums.sum = static_cast<double>(whole.sum);
    sums.sum_of_squares = static_cast<double>(whole.sum_of_squares);
    sums.compared = sums.values = whole.count;
    return sums;
}

// The result of 8-bit samples with its measures, gathered per thread.
template <class Source>
MeasureSums enhance_measured(Source& source, std::int32_t width, std::int32_t height, float alpha,
                             std::int32_t statistics_rows, std::int32_t band_rows,
                             const std::function<void(const std::uint8_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress)
{
    std::vector<WholeSums> parts(static_cast<std::size_t>(omp_get_max_threads()));
    enhance_tiles<BytePlane>(
        source, width, height, alpha, statistics_rows, band_rows,
        [&](const auto&, std::int32_t, const std::uint8_t* rows, std::int32_t count) { take_rows(rows, count); },
        [&](const SampleRows<std::uint8_t>& rows, const BytePlane& stretched, const TileArea& tile) {
            add_tile_sums(parts[static_cast<std::size_t>(omp_get_thread_num())], rows, tile, stretched);
        },
        progress);
    return sums_of(parts);
}

// Squares of 16-bit differences add up beyond 2^53, where the order of the
// additions shows: the bands are measured in the plane's order.
template <class Source>
MeasureSums enhance_measured(Source& source, std::int32_t width, std::int32_t height, float alpha,
                             std::int32_t statistics_rows, std::int32_t band_rows,
                             const std::function<void(const std::uint16_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress)
{
    MeasureSums sums;
    enhance_tiles<WordPlane>(
        source, width, height, alpha, statistics_rows, band_rows,
        [&](const SampleRows<std::uint16_t>& samples, std::int32_t top, const std::uint16_t* rows,
            std::int32_t count) {
            add_to_measures(sums, samples.row(top), rows, plane_size(width, count));
            take_rows(rows, count);
        },
        [](const auto&, const WordPlane&, const TileArea&) {}, progress);
    return sums;
}

template <class Sample>
MeasureSums enhance_stream(RowStream<Sample>& stream, float alpha, std::int32_t band_rows,
                           const std::function<void(const Sample* rows, std::int32_t count)>& take_rows,
                           ImageProgress* progress)
{
    band_rows = std::max(1, std::min(band_rows, stream.height));
    StreamWindow<Sample> window(stream, band_rows);
    return enhance_measured(window, stream.width, stream.height, alpha, band_rows, band_rows, take_rows, progress);
}

} // namespace

std::int64_t band_window_rows(std::int32_t band_rows, std::int32_t height)
{
    // The halo of the filter above and of the variance below, and at the
    // top the rows mirrored back down into the image.
    return std::min<std::int64_t>(height, std::int64_t{band_rows} + 2 * kFilterHalo + kVarianceHalo);
}

BytePlane enhance_in_tiles(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha)
{
    return enhance_tiles<BytePlane>(samples, width, height, alpha);
}

WordPlane enhance_in_tiles(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha)
{
    return enhance_tiles<WordPlane>(samples, width, height, alpha);
}

MeasureSums enhance_in_tiles(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha,
                             const std::function<void(const std::uint8_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress)
{
    WholeSamples<std::uint8_t> source{{samples.data(), 0, width, height}};
    return enhance_measured(source, width, height, alpha, height, whole_band_rows(width, height, 1), take_rows,
                            progress);
}

MeasureSums enhance_in_tiles(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha,
                             const std::function<void(const std::uint16_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress)
{
    WholeSamples<std::uint16_t> source{{samples.data(), 0, width, height}};
    return enhance_measured(source, width, height, alpha, height, whole_band_rows(width, height, 2), take_rows,
                            progress);
}

MeasureSums enhance_in_bands(RowStream<std::uint8_t>& stream, float alpha, std::int32_t band_rows,
                             const std::function<void(const std::uint8_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress)
{
    return enhance_stream(stream, alpha, band_rows, take_rows, progress);
}

MeasureSums enhance_in_bands(RowStream<std::uint16_t>& stream, float alpha, std::int32_t band_rows,
                             const std::function<void(const std::uint16_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress)
{
    return enhance_stream(stream, alpha, band_rows, take_rows, progress);
}

} // namespace fracenhance::cli
