/*
 * Builds the text of two progress lines and decides when the second is written.
 * start_image_progress comes first and sets the descriptor and the first drawing time. begin_pass
 * then sets the figures draw reads, advance_pass adds finished units and calls draw when a drawing
 * is due, and end_image_progress erases the line. The atomics hold what worker threads change
 * during a pass; the plain fields are set outside it.
 */
#include "run_pipeline/progress.hpp"

#include "file_io/write_all.hpp"
#include "resource_limits/resource_limits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fracenhance::cli {

std::string progress_line(std::size_t done, std::size_t total, std::int64_t elapsed_ns)
{
    char line[128];
    const double seconds = static_cast<double>(elapsed_ns) / 1e9;
    // No rate exists yet, and both divisions below need a value above zero.
    if (done == 0 || seconds <= 0.0) {
        std::snprintf(line, sizeof line, "[%zu/%zu]", done, total);
        return line;
    }
    // With 10 of 40 images done after 5 s the rate is 2.0 images/s, so the 30 left take 15 s.
    const double rate = static_cast<double>(done) / seconds;
    const double left = static_cast<double>(total - done) / rate;
    std::snprintf(line, sizeof line, "[%zu/%zu] %.1f images/s, %.0f s left", done, total, rate, std::ceil(left));
    return line;
}

namespace {

// The image's line appears once it has taken this long, and is redrawn
// this often.
constexpr std::int64_t kShowAfterNs = 1000000000;
constexpr std::int64_t kRedrawNs = 500000000;

void draw(ImageProgress& progress, std::int64_t now_ns)
{
    // Capped at 1 so that units counted beyond pass_units cannot make the time left negative; a
    // pass of 0 units stays at 0%.
    const double share = progress.pass_units > 0
                             ? std::min(1.0, static_cast<double>(progress.done.load(std::memory_order_relaxed)) /
                                                 static_cast<double>(progress.pass_units))
                             : 0.0;
    // The passes still to come are taken to last as long as this one will.
    const double pass_seconds = static_cast<double>(now_ns - progress.pass_started_ns) / 1e9;
    const double this_pass = share > 0.0 ? pass_seconds / share : 0.0;
    // A quarter of pass 1 of 2 done in 10 s makes a pass 40 s, so 30 s + 40 s = 70 s are left.
    const double left = this_pass * (1.0 - share) + this_pass * (progress.passes - progress.pass);
    const std::string line = "\r" + image_progress_line(progress.pass, progress.passes, share, left) + "\033[K";
    if (io::write_all(progress.fd, line.data(), line.size()))
        progress.shown.store(true, std::memory_order_relaxed);
}

} // namespace

void start_image_progress(ImageProgress& progress, int fd)
{
    progress.fd = fd;
    progress.started_ns = limits::monotonic_ns();
    progress.next_draw_ns.store(progress.started_ns + kShowAfterNs, std::memory_order_relaxed);
}

void begin_pass(ImageProgress* progress, int pass, int passes, std::int64_t units)
{
    if (!progress || progress->fd < 0)
        return;
    progress->pass = pass;
    progress->passes = passes;
    progress->pass_units = units;
    progress->pass_started_ns = limits::monotonic_ns();
    // Without the reset the new pass would start with the units of the last one.
    progress->done.store(0, std::memory_order_relaxed);
}

void advance_pass(ImageProgress* progress, std::int64_t units)
{
    if (!progress || progress->fd < 0)
        return;
    progress->done.fetch_add(units, std::memory_order_relaxed);
    const std::int64_t now = limits::monotonic_ns();
    std::int64_t due = progress->next_draw_ns.load(std::memory_order_relaxed);
    // The thread that moves the next drawing time on draws this one.
    if (now >= due && progress->next_draw_ns.compare_exchange_strong(due, now + kRedrawNs))
        draw(*progress, now);
}

void end_image_progress(ImageProgress& progress)
{
    // An image that ended before its first drawing has no line to erase, so nothing is written.
    if (progress.shown.load(std::memory_order_relaxed))
        io::write_all(progress.fd, "\r\033[K", 4);
    progress.shown.store(false, std::memory_order_relaxed);
    // From here begin_pass and advance_pass return at once.
    progress.fd = -1;
}

std::string image_progress_line(int pass, int passes, double share, double seconds_left)
{
    char line[96];
    // Rounded down, so 99.6% shows as 99% and 100% appears only when the whole share is done.
    std::snprintf(line, sizeof line, "pass %d/%d: %.0f%%, %.0f s left", pass, passes, std::floor(share * 100.0),
                  std::ceil(seconds_left));
    return line;
}

} // namespace fracenhance::cli
