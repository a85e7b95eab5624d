// The progress line of one long image: on a terminal a run over a second
// shows it on standard error and erases it at the end, leaving standard
// output as it is; never with -q. (Every other test captures standard
// error through a pipe, where the line never appears.)
#include "end_to_end/tool_runner.hpp"

#include "run_pipeline/progress.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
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
    // About two seconds on one thread: adaptive, 48 megapixels.
    write_file(dir.root() / "long.pgm", pgm(8000, 6000));
    RunOptions terminal;
    terminal.error_on_terminal = true;
    terminal.env = {{"OMP_NUM_THREADS", "1"}};
    RunOptions piped;
    piped.env = terminal.env;
    const struct {
        std::vector<std::string> args;
        bool shown;
    } cases[] = {{{"../long.pgm"}, true}, {{"-q", "-o", "quiet.png", "../long.pgm"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ToolRun on_terminal = run_tool(c.args, dir.cwd(), terminal);
        const ToolRun on_pipe = run_tool(c.args, dir.cwd(), piped);
        ASSERT_TRUE(exited_with(on_terminal, 0)) << describe(on_terminal);
        ASSERT_TRUE(exited_with(on_pipe, 0)) << describe(on_pipe);
        EXPECT_EQ(on_pipe.err, "");
        EXPECT_EQ(timeless(on_terminal.out), timeless(on_pipe.out));
        std::string rest;
        EXPECT_TRUE(without_progress(on_terminal.err, rest)) << on_terminal.err;
        EXPECT_EQ(rest, "");
        if (c.shown) {
            EXPECT_NE(on_terminal.err.find("\rpass "), std::string::npos) << on_terminal.err;
            ASSERT_GE(on_terminal.err.size(), 4u);
            EXPECT_EQ(on_terminal.err.substr(on_terminal.err.size() - 4), "\r\033[K");
        } else {
            EXPECT_EQ(on_terminal.err, "");
        }
    }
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
