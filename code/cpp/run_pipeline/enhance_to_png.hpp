// The file mode's enhancement and write in one pass: each band of the result
// is measured and encoded into the PNG as it is made, so the whole result is
// never held.
#pragma once

#include "file_io/output_target.hpp"
#include "file_io/tiff_tags.hpp"
#include "run_pipeline/enhance_in_tiles.hpp"

#include <fracenhance/image.hpp>

#include <cstdint>
#include <string>

namespace fracenhance::cli {

struct StreamedResult {
    double ms = 0.0;       // the enhancement's passes, without measuring and encoding
    double psnr = 0.0;     // of the result against the samples
    double contrast = 0.0; // of the result
    bool written = false;
    int write_error = 0; // errno of a failed write, when there was one
};

// Enhances the samples (enhance_in_tiles) and writes the result's PNG to
// the output: a file through replace_file, a descriptor or a device; a
// TIFF with the carried tags instead of the PNG when the output's name asks
// for one (io::output_format). A failed write loses nothing and leaves no
// partial file; the enhancement and its measures still complete. With
// show_progress, standard error shows the progress line of the image while
// it runs (ImageProgress), erased before this returns.
StreamedResult enhance_to_png(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags = {},
                              bool show_progress = false);
StreamedResult enhance_to_png(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags = {},
                              bool show_progress = false);

// The same over a stream of rows read anew for each pass, in bands of
// band_rows (enhance_in_bands). Elapsed leaves out the time spent waiting
// for the stream. What the stream throws is thrown again once no partial
// output is left.
StreamedResult enhance_to_png(RowStream<std::uint8_t>& stream, std::int32_t band_rows, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags = {},
                              bool show_progress = false);
StreamedResult enhance_to_png(RowStream<std::uint16_t>& stream, std::int32_t band_rows, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags = {},
                              bool show_progress = false);

} // namespace fracenhance::cli
