// Running the built tool in a scratch directory, for every end-to-end test:
// one runner, one scratch directory, one way to read what the tool left.
#pragma once

// UNDER_ASAN: the tool is built with AddressSanitizer, which reserves
// terabytes of address space, so address-space limits cannot apply.
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

#include "support/scratch_files.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tool_test {

struct ToolRun {
    bool exited = false;
    int status = -1; // the exit status, or the signal when !exited
    std::string out, err;
    long peak_kib = 0; // largest resident set of the tool and its children
};

struct RunOptions {
    // NAME=VALUE pairs set on top of the inherited environment. Unless they
    // set OMP_NUM_THREADS, the team is two threads, so that reports compare.
    std::vector<std::pair<std::string, std::string>> env;
    // argv[0] as the tool sees it; the binary is the built tool either way.
    std::optional<std::string> argv0;
    // An address-space limit (RLIMIT_AS, soft and hard) for the tool.
    std::optional<rlim_t> address_space;
    // Bytes fed to the tool's standard input; /dev/null when absent.
    std::optional<std::string> input;
    // Descriptors closed before the tool starts (1 closes standard output).
    std::vector<int> closed;
    // Standard output or error on a pseudo-terminal instead of a pipe; what
    // the tool wrote there arrives in out or err all the same.
    bool output_on_terminal = false;
    bool error_on_terminal = false;
    // A file the tool's standard output goes to (such as /dev/full) in place
    // of the pipe that ToolRun::out collects.
    std::optional<std::string> stdout_path;
    // A file-size limit (RLIMIT_FSIZE, soft and hard) in bytes.
    std::optional<rlim_t> file_size;
    // Called in the forked child just before the tool is executed, e.g. to
    // confine it further.
    std::function<void()> before_exec;
};

// A started tool: its process and the read ends of its output pipes.
struct RunningTool {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    fs::path input_file;
};

// Starts the tool as run_tool does, without waiting for it.
RunningTool start_tool(const std::vector<std::string>& args, const fs::path& cwd, const RunOptions& options = {});

// Collects the output of a started tool and waits for it to end.
ToolRun finish_tool(RunningTool& tool);

// The built tool's path, its argv[0] unless RunOptions say otherwise.
const char* tool_path();

// Runs the tool with args in cwd and waits for it.
ToolRun run_tool(const std::vector<std::string>& args, const fs::path& cwd, const RunOptions& options = {});

// Whether the tool exited (not killed by a signal) with that status.
inline bool exited_with(const ToolRun& run, int status) { return run.exited && run.status == status; }

// "exit 1" or "signal 11", then both streams: for assertion messages.
std::string describe(const ToolRun& run);

// The lines of text, without their line feeds; an unterminated last line
// counts too.
std::vector<std::string> lines(const std::string& text);

// Any image as one 8-bit grey channel, as stb_image gives it.
struct Grey {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    bool ok() const { return width > 0; }
};
Grey load_grey(const fs::path& path);

// A binary PGM of width x height with a texture in every row and column:
// an input that any mode enhances into more than one grey level.
std::string pgm(int width, int height);

} // namespace tool_test
