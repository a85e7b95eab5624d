// The progress lines shown on a terminal: of a run over many images, and
// of one long image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fracenhance::cli {

// "[done/total] R images/s, T s left" after elapsed_ns; the rate and the
// time left appear once an image is done.
std::string progress_line(std::size_t done, std::size_t total, std::int64_t elapsed_ns);

} // namespace fracenhance::cli

#include <atomic>

namespace fracenhance::cli {

// The progress line of one long image, on standard error when it is a
// terminal: the pass and its share done, and the time left, shown once the
// image has taken a second and redrawn twice a second, erased at the end.
// The threads of a pass advance it as they finish their pieces; one of
// them draws the line.
struct ImageProgress {
    int fd = -1; // where the line goes; -1: nowhere
    int pass = 0, passes = 0;
    std::int64_t started_ns = 0, pass_started_ns = 0, pass_units = 0;
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> next_draw_ns{0};
    std::atomic<bool> shown{false};
};

// Starts the image's progress on fd (-1: shows nothing).
void start_image_progress(ImageProgress& progress, int fd);

// Pass number pass (1-based) of passes, of units of work. On the calling
// thread, between the passes. progress may be null.
void begin_pass(ImageProgress* progress, int pass, int passes, std::int64_t units);

// units more of the current pass done; from any thread.
void advance_pass(ImageProgress* progress, std::int64_t units);

// Erases the line, when it was shown. On the calling thread, after the
// last pass.
void end_image_progress(ImageProgress& progress);

// "pass P/N: S%, T s left" for a share of the pass from 0 to 1 and the
// whole image's time left, rounded up to whole seconds.
std::string image_progress_line(int pass, int passes, double share, double seconds_left);

} // namespace fracenhance::cli
