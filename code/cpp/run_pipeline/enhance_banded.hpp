// The enhancement of a large TIFF read in bands from the file: the tool
// holds a band of rows and the halo its tiles read, never the image, and
// the confined decoder children read the file again for every pass.
#pragma once

#include "run_pipeline/enhance_to_png.hpp"
#include "file_io/banded_reader.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace fracenhance::cli {

// The image data a run holds by default: the rows of samples, the band of
// the result and the decoders' blocks.
constexpr std::uint64_t kDefaultMemoryBudget = std::uint64_t{128} << 20;

// How a file is read.
struct BandedPlan {
    bool banded = false;  // read in bands; else whole, as any other file
    int status = 0;       // the probe's DecoderExit status
    std::string reason;   // why the probe refused the file, when it names why
    io::BandedLayout layout;
    int children = 1;           // decoder children per pass
    std::int32_t band_rows = 0; // rows of each band
    std::uint64_t need = 0;     // the memory the run holds, for the gate
};

// Probes path (a regular TIFF file; io::banded_format) at depth 8 or 16:
// it is read in bands when its samples would take more than budget bytes
// and its page can be read so, by up to `threads` decoder children. With
// tiff_output the row of tiles the TIFF encoder holds counts against the
// budget too (up to half of it).
BandedPlan plan_bands(const std::string& path, int depth, float alpha, std::uint64_t budget, int threads,
                      bool tiff_output = false);

// The --verbose note of a banded run.
std::string banded_note(const BandedPlan& plan, std::uint64_t budget);

// Enhances the file of the plan in bands and writes the PNG to output
// ("-": standard output), or the TIFF with tags, as enhance_to_png does.
// first_pass_done runs once the first pass has read every row of the file
// and found it sound.
// Throws io::BandedReadError when a pass fails or the file changes; no
// output is left then.
StreamedResult enhance_banded(const std::string& path, const BandedPlan& plan, float alpha,
                              const io::OutputTarget& output, const std::function<void()>& first_pass_done,
                              const io::CarriedTags& tags = {}, bool show_progress = false);

} // namespace fracenhance::cli
