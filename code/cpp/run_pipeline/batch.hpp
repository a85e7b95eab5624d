// Running the images of one command line: several at once when asked, each
// with its share of the threads, and their reports printed in input order.
#pragma once

#include "run_pipeline/enhance_image.hpp"
#include "run_pipeline/enhance_banded.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace fracenhance::cli {

struct BatchSettings {
    float alpha = 0.0f; // 0: adaptive
    int depth = 8;
    std::uint64_t memory_budget = kDefaultMemoryBudget; // the image data a banded run holds
    bool verbose = false;
    bool quiet = false;
    ReportStyle report = ReportStyle::Lines;
    bool report_to_error = false; // standard output carries the image
    int jobs = 1;                 // images at once
    int threads = 1;              // OpenMP threads shared by the jobs
    // The report's threads= shows each job's share of threads among
    // shown_jobs jobs, as without sizing by the load; the jobs share team
    // threads in fact (0: threads). A reason, when the team is smaller
    // than the one asked for or given, is the -v note after the reports.
    int shown_jobs = 0;
    int team = 0;
    std::string team_reason;
    bool progress = false;        // the progress line on standard error
};

// Enhances every task, the largest files first, and prints each one's
// report as a block, in input order, whatever order they finish in; in the six-line style one blank
// line goes before every block but the first, on the stream the block
// begins on. A failure stops only its own image. 0 when every image was
// enhanced and written, else 1.
int run_batch(const std::vector<ImageTask>& tasks, const BatchSettings& settings);

// The default number of images at once: one per thread when there are
// more images than threads, else one image with all of them.
int default_jobs(std::size_t images, int threads);

// The threads of job number job (0-based) of jobs sharing threads: an
// even split, the remainder going to the first jobs, at least one each.
int job_threads(int job, int jobs, int threads);

} // namespace fracenhance::cli
