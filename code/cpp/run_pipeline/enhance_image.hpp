// One image of the option form: load, wait for memory, enhance, measure,
// write. Runs on any thread; prints nothing.
#pragma once

#include "file_io/output_target.hpp"
#include "run_pipeline/loader_process.hpp"
#include "run_pipeline/memory_gate.hpp"
#include "run_pipeline/report.hpp"

#include <cstdint>
#include <string>

namespace fracenhance::cli {

struct ImageTask {
    std::string input;  // a path, or "-" for standard input
    std::string output; // a path, or "-" for standard output
    io::OutputTarget target; // where output writes, as resolve_output decided
    bool dash_is_file = false; // "-" is the file ./-, not standard input
    bool progress = false; // the progress line of this image on standard error
};

// Enhances the image with alpha (0: adaptive) at depth 8 or 16 on this
// thread's OpenMP team and returns what happened; loads through loader
// when given, else in this process. A link at the output name is
// replaced, never followed, unless the target says otherwise. A TIFF file
// whose samples would take more than memory_budget bytes is read in bands
// (enhance_banded.hpp). Only an allocation failure of this image is
// caught.
ImageRecord enhance_image(const ImageTask& task, float alpha, int depth, MemoryGate& gate,
                          LoaderProcess* loader, std::uint64_t memory_budget);

} // namespace fracenhance::cli
