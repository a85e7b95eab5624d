// The progress line of one long image: on a terminal a run over a second
// shows it on standard error and erases it at the end, leaving the report
// and the image as they are; never with -q. (Every other test captures standard
// error through a pipe, where the line never appears.)
#include "end_to_end/tool_runner.hpp"

#include "run_pipeline/progress.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace tool_test;

namespace {

// The report without its Elapsed line.
std::vector<std::string> timeless(const std::string& out)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines(out))
        if (line.rfind("Elapsed:", 0) != 0)
            kept.push_back(line);
    return kept;
}

// What remains of standard error without the progress line's drawings
// ("\r" ... "\033[K"); false when one is not closed.
bool without_progress(const std::string& err, std::string& rest)
{
    rest.clear();
    for (std::size_t at = 0; at < err.size();) {
        if (err[at] != '\r') {
            rest += err[at++];
            continue;
        }
        const std::size_t end = err.find("\033[K", at);
        if (end == std::string::npos)
            return false;
        at = end + 3;
    }
    return true;
}

TEST(ImageProgress, ALongImageOnATerminalShowsItsPassesAndErasesTheLine)
{
    const ScratchDir dir;
    write_file(dir.root() / "long.pgm", pgm(8000, 6000));
    RunOptions terminal;
    terminal.error_on_terminal = true;
    terminal.env = {{"OMP_NUM_THREADS", "1"}};
    RunOptions piped;
    piped.env = terminal.env;

    // The image goes to standard output, read only after a second and a
    // half: the last pass waits on the full pipe, so the image lasts over a
    // second however fast the machine is. The report is on standard error.
    const std::vector<std::string> streamed = {"-o", "-", "../long.pgm"};
    RunningTool slow_reader = start_tool(streamed, dir.cwd(), terminal);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const ToolRun shown = finish_tool(slow_reader);
    const ToolRun unshown = run_tool(streamed, dir.cwd(), piped);
    ASSERT_TRUE(exited_with(shown, 0)) << describe(shown);
    ASSERT_TRUE(exited_with(unshown, 0)) << describe(unshown);
    EXPECT_EQ(shown.out, unshown.out);
    std::string rest;
    EXPECT_TRUE(without_progress(shown.err, rest)) << shown.err;
    EXPECT_EQ(timeless(rest), timeless(unshown.err));
    EXPECT_NE(shown.err.find("\rpass "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("\r\033[K"), std::string::npos) << shown.err;

    // Never with -q, however long the image takes.
    const std::vector<std::string> quiet = {"-q", "-o", "-", "../long.pgm"};
    RunningTool quiet_slow = start_tool(quiet, dir.cwd(), terminal);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const ToolRun silent = finish_tool(quiet_slow);
    ASSERT_TRUE(exited_with(silent, 0)) << describe(silent);
    EXPECT_EQ(silent.out, unshown.out);
    EXPECT_EQ(silent.err, "");
}

TEST(ImageProgress, TheLineNamesThePassItsShareAndTheTimeLeft)
{
    using fracenhance::cli::image_progress_line;
    EXPECT_EQ(image_progress_line(1, 4, 0.0, 0.0), "pass 1/4: 0%, 0 s left");
    EXPECT_EQ(image_progress_line(2, 2, 0.999, 0.2), "pass 2/2: 99%, 1 s left");
    EXPECT_EQ(image_progress_line(3, 4, 0.5, 61.5), "pass 3/4: 50%, 62 s left");

    // Drawn by a pass's advance once due, erased at the end; the time left
    // counts this pass's rest and one such pass to come.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    fracenhance::cli::ImageProgress progress;
    fracenhance::cli::start_image_progress(progress, fds[1]);
    progress.next_draw_ns.store(0);
    fracenhance::cli::begin_pass(&progress, 1, 2, 4);
    progress.pass_started_ns -= 1900000000; // 1.9 s into the pass: 7.6 s for all of it
    fracenhance::cli::advance_pass(&progress, 1);
    fracenhance::cli::end_image_progress(progress);
    char drawn[256] = {};
    const ssize_t n = ::read(fds[0], drawn, sizeof drawn);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(std::string(drawn, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              "\rpass 1/2: 25%, 14 s left\033[K\r\033[K");
}

} // namespace
