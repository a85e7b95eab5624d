#include "run_pipeline/enhance_in_tiles.hpp"

#include "resource_limits/resource_limits.hpp"

#include <fracenhance/tiled.hpp>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace fracenhance::cli {

namespace {

// The samples the tile reads as floats, its halo included, in buffer,
// which keeps its storage from tile to tile.
template <class Samples>
TileSource tile_source(const Samples& samples, std::int32_t width, std::int32_t height, const TileArea& tile,
                       Plane& buffer)
{
    const TileArea area = tile_source_area(tile, width, height);
    buffer.resize(plane_size(area.width, area.height));
    for (std::int32_t i = 0; i < area.height; ++i) {
        const auto* in = samples.data() + (area.y + i) * width + area.x;
        float* out = buffer.data() + static_cast<std::ptrdiff_t>(i) * area.width;
        for (std::int32_t j = 0; j < area.width; ++j)
            out[j] = static_cast<float>(in[j]);
    }
    return TileSource{buffer.data(), area.width, area, width, height};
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
template <class Samples, class Visit>
void for_each_tile(const Samples& samples, std::int32_t width, std::int32_t height, std::int32_t top,
                   std::int32_t bottom, const Visit& visit)
{
    const limits::TileSize size = limits::file_tile_size(width, height);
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
            TileArea tile{t % across * size.width, top + t / across * size.height, 0, 0};
            tile.width = static_cast<std::int32_t>(std::min<std::int64_t>(size.width, width - tile.x));
            tile.height = static_cast<std::int32_t>(std::min<std::int64_t>(size.height, bottom - tile.y));
            try {
                visit(tile_source(samples, width, height, tile, buffer), tile);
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

template <class Samples, class Visit>
void for_each_tile(const Samples& samples, std::int32_t width, std::int32_t height, const Visit& visit)
{
    for_each_tile(samples, width, height, 0, height, visit);
}

// The sums of the measures over bytes, in whole numbers: below 2^53 for
// any image the tool takes (65025 * 2^31 at most), so adding them up as
// doubles in the plane's own order rounds nothing, and these, gathered
// in any order, are those very sums.
struct WholeSums {
    std::uint64_t squared_error = 0, sum = 0, sum_of_squares = 0, count = 0;
};

void add_tile_sums(WholeSums& sums, const BytePlane& samples, std::int32_t width, const TileArea& tile,
                   const BytePlane& stretched)
{
    for (std::int32_t i = 0; i < tile.height; ++i) {
        const std::uint8_t* in = samples.data() + (tile.y + i) * width + tile.x;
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
template <class Samples>
float positive_variance_median(const Samples& samples, std::int32_t width, std::int32_t height)
{
    const auto count_all = [&](const auto& count) {
        Histogram total(kHistogramBins, 0);
        std::vector<Histogram> parts(static_cast<std::size_t>(omp_get_max_threads()));
        for_each_tile(samples, width, height, [&](const TileSource& source, const TileArea& tile) {
            Histogram& part = parts[static_cast<std::size_t>(omp_get_thread_num())];
            if (part.empty())
                part.assign(kHistogramBins, 0);
            count(tile_variance(source, tile), part);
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

// measure(stretched, tile) sees each tile's result on its thread.
template <class Result, class Samples, class Measure>
void enhance_tiles(const Samples& samples, std::int32_t width, std::int32_t height, float alpha,
                   const std::function<void(const typename Result::value_type*, std::int32_t)>& take_rows,
                   const Measure& measure)
{
    const bool adaptive = alpha <= 0.0f;
    const float median = adaptive ? positive_variance_median(samples, width, height) : 0.0f;
    const auto magnitudes = [&](const TileSource& source, const TileArea& tile) {
        return adaptive ? tile_magnitudes_adaptive(source, tile, median) : tile_magnitudes_fixed(source, tile, alpha);
    };
    // The smallest and largest finite magnitude are the same whatever
    // order the tiles' ranges merge in.
    MagnitudeRange range;
    for_each_tile(samples, width, height, [&](const TileSource& source, const TileArea& tile) {
        const MagnitudeRange part = magnitude_range(magnitudes(source, tile));
#pragma omp critical(fracenhance_tile_range)
        range = merge_ranges(range, part);
    });
    // The result exists only a band at a time: each band's tiles are
    // computed again, stretched into it and handed on.
    const std::int32_t band_rows =
        limits::file_band_rows(width, height, omp_get_max_threads(), sizeof(typename Result::value_type));
    Result band;
    for (std::int32_t top = 0; top < height; top += band_rows) {
        const std::int32_t bottom = std::min(height, top + band_rows);
        band.resize(plane_size(width, bottom - top));
        for_each_tile(samples, width, height, top, bottom, [&](const TileSource& source, const TileArea& tile) {
            Result stretched;
            if constexpr (sizeof(typename Result::value_type) == 1)
                stretched = stretch_tile(magnitudes(source, tile), range);
            else
                stretched = stretch_tile_words(magnitudes(source, tile), range);
            measure(stretched, tile);
            for (std::int32_t i = 0; i < tile.height; ++i)
                std::copy_n(stretched.begin() + static_cast<std::ptrdiff_t>(i) * tile.width, tile.width,
                            band.begin() + (tile.y - top + i) * width + tile.x);
        });
        take_rows(band.data(), bottom - top);
    }
}

template <class Result, class Samples>
Result enhance_tiles(const Samples& samples, std::int32_t width, std::int32_t height, float alpha)
{
    Result result;
    result.reserve(plane_size(width, height));
    enhance_tiles<Result>(
        samples, width, height, alpha,
        [&](const typename Result::value_type* rows, std::int32_t count) {
            result.insert(result.end(), rows, rows + plane_size(width, count));
        },
        [](const Result&, const TileArea&) {});
    return result;
}

} // namespace

BytePlane enhance_in_tiles(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha)
{
    return enhance_tiles<BytePlane>(samples, width, height, alpha);
}

WordPlane enhance_in_tiles(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha)
{
    return enhance_tiles<WordPlane>(samples, width, height, alpha);
}

MeasureSums enhance_in_tiles(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha,
                             const std::function<void(const std::uint8_t* rows, std::int32_t count)>& take_rows)
{
    std::vector<WholeSums> parts(static_cast<std::size_t>(omp_get_max_threads()));
    enhance_tiles<BytePlane>(samples, width, height, alpha, take_rows,
                             [&](const BytePlane& stretched, const TileArea& tile) {
                                 add_tile_sums(parts[static_cast<std::size_t>(omp_get_thread_num())], samples,
                                               width, tile, stretched);
                             });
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

MeasureSums enhance_in_tiles(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha,
                             const std::function<void(const std::uint16_t* rows, std::int32_t count)>& take_rows)
{
    // Squares of 16-bit differences add up beyond 2^53, where the order
    // of the additions shows: the bands are measured in the plane's order.
    MeasureSums sums;
    enhance_tiles<WordPlane>(
        samples, width, height, alpha,
        [&](const std::uint16_t* rows, std::int32_t count) {
            const std::size_t n = plane_size(width, count);
            add_to_measures(sums, samples.data() + sums.values, rows, n);
            take_rows(rows, count);
        },
        [](const WordPlane&, const TileArea&) {});
    return sums;
}

} // namespace fracenhance::cli
