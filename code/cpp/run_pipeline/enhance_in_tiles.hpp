// The tool's enhancement of a loaded image tile by tile, with the bits of
// enhance_for_alpha / enhance_words_for_alpha: no float plane of the whole
// image is ever held, only the samples, a tile per thread and a band of the
// result, which is handed on as it is made.
#pragma once

#include <fracenhance/image.hpp>
#include <fracenhance/quality_measures.hpp>

#include <cstdint>
#include <functional>

namespace fracenhance::cli {

// The enhancement of alpha (adaptive when alpha is not above 0) of a
// width x height image of bytes, or of 16-bit samples stretched onto
// 0..65535, in tiles of limits::file_tile_size. Each tile reads its
// samples, with the halo its results need, from the image's. Every tile is
// computed for the statistics that span the image (adaptive: first the
// median of the positive variances, by two counting passes; then the range
// of the magnitudes), then computed again and stretched into its part of
// the result, a band of rows (limits::file_band_rows) at a time. Tiles run
// in parallel, one per thread.
BytePlane enhance_in_tiles(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha);
WordPlane enhance_in_tiles(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha);

// The same result handed to take_rows band by band, top to bottom, on the
// calling thread: count rows of width samples each, valid for the call.
// Returns the sums of the measures of the result against the samples.
MeasureSums enhance_in_tiles(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha,
                             const std::function<void(const std::uint8_t* rows, std::int32_t count)>& take_rows);
MeasureSums enhance_in_tiles(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha,
                             const std::function<void(const std::uint16_t* rows, std::int32_t count)>& take_rows);

} // namespace fracenhance::cli
