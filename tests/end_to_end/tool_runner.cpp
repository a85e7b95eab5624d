#include "end_to_end/tool_runner.hpp"

#include <stb_image.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tool_test {

namespace {

// Drains both pipes at once, so that neither fills while the other waits.
void collect(int out_fd, int err_fd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // A pseudo-terminal reports EIO once the tool has closed it.
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Replaces a pipe by a pseudo-terminal: the master takes the place of the
// read end, the terminal that of the write end.
void use_terminal(int ends[2])
{
    ::close(ends[0]);
    ::close(ends[1]);
    ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[0] < 0 || ::grantpt(ends[0]) != 0 || ::unlockpt(ends[0]) != 0)
        throw std::runtime_error("no pseudo-terminal");
    ends[1] = ::open(::ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[1] < 0)
        throw std::runtime_error("cannot open the pseudo-terminal");
    // Bytes as written: no line-feed translation on the way back.
    termios mode{};
    ::tcgetattr(ends[1], &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(ends[1], TCSANOW, &mode);
}

} // namespace

const char* tool_path() { return FRACENHANCE_EXE; }

RunningTool start_tool(const std::vector<std::string>& args, const fs::path& cwd, const RunOptions& options)
{
    RunningTool tool;
    // The child's peak resident size starts from all it inherits, and freed
    // heap memory stays resident in this process (a large test input, say):
    // handed back first, so that the tool's peak is its own, whatever the
    // tests before it held.
    ::malloc_trim(0);
    // Standard input comes from a file, so that a tool that never reads it
    // cannot block on a full pipe.
    fs::path& input_file = tool.input_file;
    if (options.input) {
        input_file = cwd.parent_path() / (".stdin-" + std::to_string(::getpid()));
        write_file(input_file, *options.input);
    }
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.output_on_terminal)
        use_terminal(out_pipe);
    if (options.error_on_terminal)
        use_terminal(err_pipe);
    tool.pid = ::fork();
    if (tool.pid < 0)
        throw std::runtime_error("fork failed");
    if (tool.pid == 0) {
        const int in = ::open(options.input ? input_file.c_str() : "/dev/null", O_RDONLY);
        const int out = options.stdout_path ? ::open(options.stdout_path->c_str(), O_WRONLY) : out_pipe[1];
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err_pipe[1], 2) < 0 ||
            ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        for (const auto& [resource, value] : {std::pair{RLIMIT_AS, options.address_space},
                                              std::pair{RLIMIT_FSIZE, options.file_size}}) {
            const rlimit limit{value.value_or(RLIM_INFINITY), value.value_or(RLIM_INFINITY)};
            if (value && ::setrlimit(resource, &limit) != 0)
                ::_exit(126);
        }
        ::setenv("OMP_NUM_THREADS", "2", 1);
        for (const auto& [name, value] : options.env)
            ::setenv(name.c_str(), value.c_str(), 1);
        for (const int fd : options.closed)
            ::close(fd);
        const std::string argv0 = options.argv0.value_or(tool_path());
        std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (options.before_exec)
            options.before_exec();
        ::execv(tool_path(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    tool.out_fd = out_pipe[0];
    tool.err_fd = err_pipe[0];
    return tool;
}

ToolRun finish_tool(RunningTool& tool)
{
    ToolRun run;
    collect(tool.out_fd, tool.err_fd, run.out, run.err);
    int status = 0;
    rusage usage{};
    while (::wait4(tool.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    run.peak_kib = usage.ru_maxrss;
    if (!tool.input_file.empty())
        fs::remove(tool.input_file);
    return run;
}

ToolRun run_tool(const std::vector<std::string>& args, const fs::path& cwd, const RunOptions& options)
{
    RunningTool tool = start_tool(args, cwd, options);
    return finish_tool(tool);
}

std::string describe(const ToolRun& run)
{
    std::ostringstream s;
    s << (run.exited ? "exit " : "signal ") << run.status << "\n--- stdout ---\n"
      << run.out << "--- stderr ---\n"
      << run.err << "---";
    return s.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

Grey load_grey(const fs::path& path)
{
    Grey g;
    int channels = 0;
    unsigned char* data = stbi_load(path.c_str(), &g.width, &g.height, &channels, 1);
    if (!data)
        return Grey{};
    g.pixels.assign(data, data + static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height));
    stbi_image_free(data);
    return g;
}

std::string pgm(int width, int height)
{
    std::string data = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            data.push_back(static_cast<char>(((x * 7) ^ (y * 3)) & 255));
    return data;
}

} // namespace tool_test
