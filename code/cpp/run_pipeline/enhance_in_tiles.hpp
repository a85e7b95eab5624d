// The tool's enhancement of a loaded image tile by tile, with the bits of
// enhance_for_alpha / enhance_words_for_alpha: no float plane of the whole
// image is ever held, only the samples, a tile per thread and a band of the
// result, which is handed on as it is made.
#pragma once

#include "run_pipeline/progress.hpp"

#include <fracenhance/image.hpp>
#include <fracenhance/quality_measures.hpp>

#include <cstdint>
#include <functional>

namespace fracenhance::cli {

// The rows of an image's samples read anew for each pass, top to bottom:
// the input of the enhancement in bands, which holds only the rows a band
// of tiles reads. begin_pass starts a pass at the top row; read hands the
// next count rows (count * width samples); end_pass follows the pass's last
// row. Each may throw to end the enhancement. waited_ns sums the time spent
// in them, which the enhancement's own time leaves out.
template <class Sample>
struct RowStream {
    std::int32_t width = 0, height = 0;
    std::function<void()> begin_pass;
    std::function<void(Sample* rows, std::int64_t count)> read;
    std::function<void()> end_pass;
    std::int64_t waited_ns = 0;
};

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
// Each pass over the image advances progress, when given.
MeasureSums enhance_in_tiles(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha,
                             const std::function<void(const std::uint8_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress = nullptr);
MeasureSums enhance_in_tiles(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha,
                             const std::function<void(const std::uint16_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress = nullptr);

// The same enhancement over a stream, in bands of band_rows rows: every
// pass (adaptive: the two counting passes of the median; the range of the
// magnitudes; the stretch) reads the stream once, holding a band's rows
// and the halo its tiles read, and each band of the result is handed to
// take_rows as it is made. Equal, bit for bit, to enhance_in_tiles over
// the whole samples, with the same measures.
MeasureSums enhance_in_bands(RowStream<std::uint8_t>& stream, float alpha, std::int32_t band_rows,
                             const std::function<void(const std::uint8_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress = nullptr);
MeasureSums enhance_in_bands(RowStream<std::uint16_t>& stream, float alpha, std::int32_t band_rows,
                             const std::function<void(const std::uint16_t* rows, std::int32_t count)>& take_rows,
                             ImageProgress* progress = nullptr);

// The rows of samples that a band of band_rows rows holds at most, the
// halo above and below included, for an image of that height.
std::int64_t band_window_rows(std::int32_t band_rows, std::int32_t height);

} // namespace fracenhance::cli
