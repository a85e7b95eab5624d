#include "command_line/enhance_in_tiles.hpp"

#include "resource_limits/resource_limits.hpp"

#include <fracenhance/tiled.hpp>

#include <omp.h>

#include <algorithm>
#include <cstddef>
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

// Calls visit(source, tile) for every tile, each on one thread: the
// enhancement's own loops inside run on that thread alone, whatever
// nesting the runtime allows, and a thread that the system keeps waiting
// holds up only its tile. Per-thread parts of a statistic must combine in
// any order.
template <class Samples, class Visit>
void for_each_tile(const Samples& samples, std::int32_t width, std::int32_t height, const Visit& visit)
{
    const limits::TileSize size = limits::file_tile_size(width, height);
    const std::int64_t across = (width - 1) / size.width + 1;
    const std::int64_t tiles = across * ((height - 1) / size.height + 1);
#pragma omp parallel
    {
        omp_set_num_threads(1);
        Plane buffer;
#pragma omp for schedule(dynamic)
        for (std::int64_t t = 0; t < tiles; ++t) {
            TileArea tile{t % across * size.width, t / across * size.height, 0, 0};
            tile.width = static_cast<std::int32_t>(std::min<std::int64_t>(size.width, width - tile.x));
            tile.height = static_cast<std::int32_t>(std::min<std::int64_t>(size.height, height - tile.y));
            visit(tile_source(samples, width, height, tile, buffer), tile);
        }
    }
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

template <class Result, class Samples>
Result enhance_tiles(const Samples& samples, std::int32_t width, std::int32_t height, float alpha)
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
    Result result(plane_size(width, height));
    for_each_tile(samples, width, height, [&](const TileSource& source, const TileArea& tile) {
        Result stretched;
        if constexpr (sizeof(typename Result::value_type) == 1)
            stretched = stretch_tile(magnitudes(source, tile), range);
        else
            stretched = stretch_tile_words(magnitudes(source, tile), range);
        for (std::int32_t i = 0; i < tile.height; ++i)
            std::copy_n(stretched.begin() + static_cast<std::ptrdiff_t>(i) * tile.width, tile.width,
                        result.begin() + (tile.y + i) * width + tile.x);
    });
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

} // namespace fracenhance::cli
