// The tool as a process among others: links planted at the output name,
// signals, limits of the file size, the address space and the thread count,
// standard output that cannot be written, a decoder that cannot be
// confined. Every case ends in a complete run or in one line and status 1
// (or, for a terminating signal, death by that signal), never with debris
// or a lost older output.
#include "end_to_end/tool_runner.hpp"

#include "file_io/decoder_sandbox.hpp"
#include "file_io/isolated_loader.hpp"
#include "file_io/png_file_writer.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <stb_image_write.h>

#ifdef FRACENHANCE_HAVE_SECCOMP
#include <seccomp.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tool_test;

namespace {

bool has_temporary_file(const fs::path& dir)
{
    const std::vector<std::string> names = names_in(dir);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.rfind(".fracenhance-", 0) == 0; });
}

RunOptions with_threads(int threads)
{
    RunOptions options;
    options.env = {{"OMP_NUM_THREADS", std::to_string(threads)}};
    return options;
}

bool is_png(const std::string& bytes)
{
    return bytes.size() > 8 && bytes.compare(1, 3, "PNG") == 0;
}

// ---------------------------------------------------------------- output name

TEST(OutputName, LinkAtTheNameIsReplacedAndWhatItLeadsToIsLeftAlone)
{
    const struct {
        const char* what;
        const char* target; // relative to the working directory
    } cases[] = {
        {"a file outside the working directory", "../precious.png"},
        {"a missing file", "../nothing-here.png"},
        {"a directory", "../a-directory"},
    };
    for (const auto& c : cases) {
        const ScratchDir dir;
        write_file(dir.root() / "in.pgm", pgm(12, 9));
        write_file(dir.root() / "precious.png", "precious");
        fs::create_directory(dir.root() / "a-directory");
        fs::create_symlink(c.target, dir.cwd() / "in_enhanced.png");

        const ToolRun run = run_tool({"../in.pgm", "0.5"}, dir.cwd());
        EXPECT_TRUE(run.exited && run.status == 0) << c.what << "\n" << describe(run);
        EXPECT_FALSE(fs::is_symlink(dir.cwd() / "in_enhanced.png")) << c.what;
        EXPECT_TRUE(is_png(read_file(dir.cwd() / "in_enhanced.png"))) << c.what;
        EXPECT_EQ(read_file(dir.root() / "precious.png"), "precious") << c.what;
        EXPECT_FALSE(fs::exists(dir.root() / "nothing-here.png")) << c.what;
        EXPECT_TRUE(fs::is_empty(dir.root() / "a-directory")) << c.what;
        EXPECT_EQ(names_in(dir.cwd()), std::vector<std::string>{"in_enhanced.png"}) << c.what;
        EXPECT_EQ(names_in(dir.root()),
                  (std::vector<std::string>{"a-directory", "cwd", "in.pgm", "precious.png"}))
            << c.what;
    }
}

TEST(OutputName, ReplacedFileKeepsItsPermissionBitsButNoSpecialBits)
{
    const ScratchDir dir;
    const fracenhance::BytePlane pixels(6, 7);
    const fs::path out = dir.cwd() / "out.png";
    for (const mode_t old_mode : {mode_t{04755}, mode_t{02750}, mode_t{01777}, mode_t{06711}, mode_t{0640}}) {
        write_file(out, "old");
        ASSERT_EQ(::chmod(out.c_str(), old_mode), 0);
        ASSERT_TRUE(fracenhance::io::write_png_file(out.string(), pixels, 3, 2));
        struct stat info {};
        ASSERT_EQ(::stat(out.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, old_mode & 0777) << std::oct << old_mode;
    }
}

// ---------------------------------------------------------------- top-down BMP

TEST(TopDownBmp, LoadsAndEqualsTheBottomUpFileOfTheSamePicture)
{
    const std::string formats = std::string(FIXTURES_DIR) + "/formats";
    std::int32_t width = 0, height = 0, up_width = 0, up_height = 0;
    fracenhance::BytePlane top_down, bottom_up;
    ASSERT_TRUE(fracenhance::io::load_grey_image((formats + "/rgb24_topdown.bmp").c_str(), width, height, top_down));
    ASSERT_TRUE(fracenhance::io::load_grey_image((formats + "/rgb24.bmp").c_str(), up_width, up_height, bottom_up));
    EXPECT_EQ(width, up_width);
    EXPECT_EQ(height, up_height);
    EXPECT_EQ(top_down, bottom_up);
}

// ---------------------------------------------------------------- sandbox

#ifdef FRACENHANCE_HAVE_SECCOMP
// Makes every later seccomp filter fail to install, in this process and in
// all it starts: seccomp(2) and prctl(PR_SET_SECCOMP) fail with EPERM.
void forbid_seccomp_filters()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    scmp_arg_cmp set_seccomp{};
    set_seccomp.arg = 0;
    set_seccomp.op = SCMP_CMP_EQ;
    set_seccomp.datum_a = PR_SET_SECCOMP;
    if (!filter || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(seccomp), 0) != 0 ||
        seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1, &set_seccomp) != 0 ||
        seccomp_load(filter) != 0)
        ::_exit(125);
    seccomp_release(filter);
}
#endif

TEST(DecoderSandbox, FilterThatCannotBeInstalledMeansTheFileIsNotDecoded)
{
    if (!fracenhance::io::sandbox_built_in())
        GTEST_SKIP() << "built with FRACENHANCE_SANDBOX=OFF";
#ifdef FRACENHANCE_HAVE_SECCOMP
    const ScratchDir dir;
    write_file(dir.root() / "in.pgm", pgm(12, 9));
    RunOptions options;
    options.before_exec = forbid_seccomp_filters;
    const ToolRun run = run_tool({"../in.pgm", "0.5"}, dir.cwd(), options);
    EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
    EXPECT_EQ(run.err, "Failed to load: ../in.pgm\n");
    EXPECT_TRUE(fs::is_empty(dir.cwd()));
    // The same run, confined as usual, loads.
    EXPECT_EQ(run_tool({"../in.pgm", "0.5"}, dir.cwd()).status, 0);
#endif
}

// ---------------------------------------------------------------- signals

TEST(Signals, FileSizeLimitFailsTheWriteAndKeepsTheOlderOutput)
{
    const ScratchDir dir;
    write_file(dir.root() / "in.pgm", pgm(300, 200));
    write_file(dir.cwd() / "in_enhanced.png", "older");
    RunOptions options;
    options.file_size = 4096;
    const ToolRun run = run_tool({"../in.pgm", "0.5"}, dir.cwd(), options);
    EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
    EXPECT_EQ(run.err, "Failed to write: in_enhanced.png\n");
    EXPECT_EQ(lines(run.out).size(), 5u) << run.out;
    EXPECT_EQ(read_file(dir.cwd() / "in_enhanced.png"), "older");
    EXPECT_EQ(names_in(dir.cwd()), std::vector<std::string>{"in_enhanced.png"});
}

// Polls until ready() or a minute has passed; false on the timeout.
template <class Ready>
bool wait_until(const Ready& ready)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

constexpr int kTerminatingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

TEST(Signals, DuringDecodingTheChildIsKilledAndTheToolDiesOfTheSignal)
{
    for (const int signal : kTerminatingSignals) {
        const ScratchDir dir;
        const fs::path fifo = dir.root() / "in.pgm";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        RunningTool tool = start_tool({"../in.pgm"}, dir.cwd());
        // Opening the writing end waits for the decoder child to open the
        // reading end; with the writer open and silent, the child then waits
        // in its first read.
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::kill(tool.pid, signal), 0);
        // Once the tool has ended (not yet reaped), no reader may be left:
        // the decoder child died before it.
        siginfo_t ended{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(tool.pid), &ended, WEXITED | WNOWAIT), 0);
        pollfd ends{writer, POLLOUT, 0};
        ASSERT_EQ(::poll(&ends, 1, 0), 1);
        EXPECT_TRUE(ends.revents & POLLERR) << strsignal(signal) << ": the decoder child outlived the tool";
        // An orphaned child would now read the end of the file and stop.
        ::close(writer);
        const ToolRun run = finish_tool(tool);
        EXPECT_TRUE(!run.exited && run.status == signal) << strsignal(signal) << "\n" << describe(run);
        EXPECT_TRUE(run.out.empty() && run.err.empty()) << describe(run);
        EXPECT_TRUE(fs::is_empty(dir.cwd()));
    }
}

// The children of process pid, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
        std::istringstream listed(read_file(task.path() / "children"));
        for (pid_t child = 0; listed >> child;)
            children.push_back(child);
    }
    return children;
}

TEST(Signals, DecoderKilledOutrightIsReportedAsMemoryRunningOut)
{
    // As the kernel's OOM killer ends a decoder: SIGKILL from outside, in
    // both forms, gives the allocation failure line.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"../in.pgm"}, "Out of memory: ../in.pgm\n"},
        {{"-o", "out.png", "../in.pgm"}, "Out of memory: ../in.pgm\n"},
    };
    for (const auto& c : cases) {
        const ScratchDir dir;
        const fs::path fifo = dir.root() / "in.pgm";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        RunningTool tool = start_tool(c.args, dir.cwd());
        // Open once the decoder child has opened the reading end.
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        const std::vector<pid_t> decoders = children_of(tool.pid);
        ASSERT_EQ(decoders.size(), 1u);
        ASSERT_EQ(::kill(decoders[0], SIGKILL), 0);
        const ToolRun run = finish_tool(tool);
        ::close(writer);
        EXPECT_TRUE(exited_with(run, 1)) << describe(run);
        EXPECT_EQ(run.err, c.err) << describe(run);
        EXPECT_TRUE(fs::is_empty(dir.cwd()));
    }
}

TEST(Signals, DuringTheWriteTheTemporaryFileGoesAndTheOlderOutputStays)
{
    const ScratchDir dir;
    // Large enough that encoding the PNG takes a good part of a second.
    write_file(dir.root() / "in.pgm", pgm(4000, 3000));
    for (const int signal : kTerminatingSignals) {
        write_file(dir.cwd() / "in_enhanced.png", "older");
        RunningTool tool = start_tool({"../in.pgm", "0.5"}, dir.cwd());
        ASSERT_TRUE(wait_until([&] { return has_temporary_file(dir.cwd()); })) << "the write never began";
        ASSERT_EQ(::kill(tool.pid, signal), 0);
        const ToolRun run = finish_tool(tool);
        EXPECT_TRUE(!run.exited && run.status == signal) << strsignal(signal) << "\n" << describe(run);
        EXPECT_EQ(names_in(dir.cwd()), std::vector<std::string>{"in_enhanced.png"}) << strsignal(signal);
        // The signal may land after the rename, never between.
        const std::string output = read_file(dir.cwd() / "in_enhanced.png");
        EXPECT_TRUE(output == "older" || is_png(output)) << strsignal(signal);
    }
}

TEST(Signals, SignalIgnoredAtStartStaysIgnored)
{
    // As nohup leaves SIGHUP, and a caller may leave SIGPIPE: the run goes
    // on to its end.
    const ScratchDir dir;
    write_file(dir.root() / "in.pgm", pgm(4000, 3000));
    for (const int signal : {SIGHUP, SIGPIPE}) {
        RunOptions options;
        options.before_exec = [signal] { ::signal(signal, SIG_IGN); };
        RunningTool tool = start_tool({"../in.pgm", "0.5"}, dir.cwd(), options);
        ASSERT_TRUE(wait_until([&] { return has_temporary_file(dir.cwd()); })) << "the write never began";
        ASSERT_EQ(::kill(tool.pid, signal), 0);
        const ToolRun run = finish_tool(tool);
        EXPECT_TRUE(run.exited && run.status == 0) << strsignal(signal) << "\n" << describe(run);
        EXPECT_TRUE(is_png(read_file(dir.cwd() / "in_enhanced.png"))) << strsignal(signal);
    }
}

TEST(Signals, ReaderOfTheReportGoneEndsTheRunWithoutDebris)
{
    // As "fracenhance -d out *.png | head -1": the next report line raises
    // SIGPIPE while other jobs are writing their images. Ignored, the lost
    // reader is a report that cannot be written, and every image is made.
    const ScratchDir dir;
    std::vector<std::string> args = {"-j", "4", "-d", "out"};
    for (int i = 0; i < 24; ++i) {
        const std::string name = "in" + std::to_string(i) + ".pgm";
        write_file(dir.cwd() / name, pgm(1500, 1000));
        args.push_back(name);
    }
    for (const bool ignored : {false, true}) {
        fs::remove_all(dir.cwd() / "out");
        RunOptions options;
        if (ignored)
            options.before_exec = [] { ::signal(SIGPIPE, SIG_IGN); };
        RunningTool tool = start_tool(args, dir.cwd(), options);
        char byte = 0;
        while (::read(tool.out_fd, &byte, 1) == 1 && byte != '\n') {
        }
        ::close(tool.out_fd);
        tool.out_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const ToolRun run = finish_tool(tool);
        if (ignored) {
            EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
            EXPECT_EQ(run.err.rfind("Failed to write report: ", 0), 0u) << run.err;
            EXPECT_EQ(names_in(dir.cwd() / "out").size(), 24u);
        } else {
            EXPECT_TRUE(!run.exited && run.status == SIGPIPE) << describe(run);
        }
        EXPECT_FALSE(has_temporary_file(dir.cwd() / "out")) << (ignored ? "ignored" : "default");
    }
}

// ---------------------------------------------------------------- report

TEST(Report, StandardOutputThatCannotBeWrittenFailsTheRun)
{
    const struct {
        const char* what;
        std::vector<int> closed;
        std::optional<std::string> stdout_path;
        const char* err;
    } cases[] = {
        {"stdout closed", {1}, std::nullopt, "Failed to write report: Bad file descriptor\n"},
        {"all three closed", {0, 1, 2}, std::nullopt, ""},
        {"stdout on a full device", {}, std::string("/dev/full"), "Failed to write report: No space left on device\n"},
    };
    const ScratchDir reference_dir;
    write_file(reference_dir.root() / "in.pgm", pgm(40, 30));
    ASSERT_EQ(run_tool({"../in.pgm"}, reference_dir.cwd()).status, 0);
    const std::string reference = read_file(reference_dir.cwd() / "in_enhanced.png");
    for (const auto& c : cases) {
        RunOptions options;
        options.closed = c.closed;
        options.stdout_path = c.stdout_path;
        const ScratchDir dir;
        write_file(dir.root() / "in.pgm", pgm(40, 30));
        const ToolRun file = run_tool({"../in.pgm"}, dir.cwd(), options);
        EXPECT_TRUE(file.exited && file.status == 1) << c.what << "\n" << describe(file);
        EXPECT_EQ(file.err, c.err) << c.what;
        // The PNG is written whole, and nothing else took its descriptor.
        EXPECT_EQ(read_file(dir.cwd() / "in_enhanced.png"), reference) << c.what;
        EXPECT_EQ(names_in(dir.cwd()), std::vector<std::string>{"in_enhanced.png"}) << c.what;

        const ToolRun bench = run_tool({"--bench", "20x10"}, dir.cwd(), options);
        EXPECT_TRUE(bench.exited && bench.status == 1) << c.what << "\n" << describe(bench);
        EXPECT_EQ(bench.err, c.err) << c.what;
    }
}

// ---------------------------------------------------------------- threads

int affinity_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(ThreadCount, AnyRequestGivesTheSameBytesAndACappedTeam)
{
    const int cap = std::max(256, 8 * affinity_cpus());
    const ScratchDir dir;
    write_file(dir.root() / "in.pgm", pgm(70, 50));
    ASSERT_EQ(run_tool({"../in.pgm"}, dir.cwd(), with_threads(1)).status, 0);
    const std::string reference = read_file(dir.cwd() / "in_enhanced.png");
    std::vector<int> requests = {1, 3, 256, 60000, 100000};
#ifndef KMP_VERSION_MAJOR
    // LLVM's runtime (the sanitized builds) aborts in its own start-up on a
    // request this large, before the tool can cap it; GCC's runs it capped.
    requests.push_back(2000000000);
#endif
    for (const int requested : requests) {
        const RunOptions options = with_threads(requested);
        const int team = std::min(requested, cap);
        const ToolRun bench = run_tool({"--bench", "64x64", "0.5"}, dir.cwd(), options);
        EXPECT_TRUE(bench.exited && bench.status == 0) << requested << "\n" << describe(bench);
        EXPECT_EQ(bench.out.rfind("64,64," + std::to_string(team) + ",fixed,0.50,", 0), 0u) << bench.out;

        const ToolRun file = run_tool({"../in.pgm"}, dir.cwd(), options);
        EXPECT_TRUE(file.exited && file.status == 0) << requested << "\n" << describe(file);
        EXPECT_NE(file.out.find("threads=" + std::to_string(team) + "\n"), std::string::npos) << file.out;
        EXPECT_EQ(read_file(dir.cwd() / "in_enhanced.png"), reference) << requested;
    }
}

// Without a count asked for, the team follows the machine's load, yet the
// reports print the team of all CPUs as before and the bytes are those of
// one thread.
TEST(ThreadCount, DefaultTeamPrintsEveryCpuAndGivesTheSameBytes)
{
    const ScratchDir dir;
    write_file(dir.root() / "in.pgm", pgm(300, 200));
    ASSERT_EQ(run_tool({"../in.pgm"}, dir.cwd(), with_threads(1)).status, 0);
    const std::string reference = read_file(dir.cwd() / "in_enhanced.png");
    RunOptions unset;
    unset.before_exec = [] { ::unsetenv("OMP_NUM_THREADS"); };
    const std::string cpus = std::to_string(affinity_cpus());
    const ToolRun file = run_tool({"../in.pgm"}, dir.cwd(), unset);
    EXPECT_EQ(file.status, 0) << describe(file);
    EXPECT_NE(file.out.find("threads=" + cpus + "\n"), std::string::npos) << file.out;
    EXPECT_EQ(read_file(dir.cwd() / "in_enhanced.png"), reference);
    const ToolRun bench = run_tool({"--bench", "64x64", "0.5"}, dir.cwd(), unset);
    EXPECT_EQ(bench.out.rfind("64,64," + cpus + ",fixed,0.50,", 0), 0u) << bench.out;
    const ToolRun option = run_tool({"-o", "option.png", "../in.pgm"}, dir.cwd(), unset);
    EXPECT_EQ(option.status, 0) << describe(option);
    EXPECT_EQ(read_file(dir.cwd() / "option.png"), reference);
}

// The runtime's threads wait briefly unless the user chose how they wait
// (the runtime shows what it read with OMP_DISPLAY_ENV).
TEST(ThreadCount, RuntimeWaitsBrieflyUnlessTheUserChoseTheWaits)
{
    const ScratchDir dir;
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::string shown;
    } cases[] = {
        {{}, "GOMP_SPINCOUNT = '1000'"},
        {{{"GOMP_SPINCOUNT", "77"}}, "GOMP_SPINCOUNT = '77'"},
        {{{"OMP_WAIT_POLICY", "active"}}, "GOMP_SPINCOUNT = '30000000000'"},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.env = c.env;
        options.env.emplace_back("OMP_DISPLAY_ENV", "VERBOSE");
        const ToolRun run = run_tool({"--bench", "16x16"}, dir.cwd(), options);
        EXPECT_EQ(run.status, 0) << describe(run);
        // GCC's runtime; another one (clang's, in the sanitizer build)
        // shows settings of its own.
        if (run.err.find("GOMP_SPINCOUNT") == std::string::npos)
            GTEST_SKIP() << "an OpenMP runtime without GOMP_SPINCOUNT";
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
    }
}

// A user allowed few processes: jobs and team shrink to what can start,
// the -v note says so, and every image is done, in both forms.
TEST(ThreadCount, FewProcessesAllowedStillFinishEveryImage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as a user of its own under a process limit";
    const ScratchDir dir;
    fs::permissions(dir.root(), fs::perms::all);
    fs::permissions(dir.cwd(), fs::perms::all);
    write_file(dir.root() / "in.pgm", pgm(300, 200));
    fs::permissions(dir.root() / "in.pgm", fs::perms::all);
    ASSERT_EQ(run_tool({"../in.pgm"}, dir.cwd(), with_threads(1)).status, 0);
    const std::string reference = read_file(dir.cwd() / "in_enhanced.png");
    std::vector<std::string> args = {"-j", "30", "-v", "-d", "out"};
    for (int i = 0; i < 10; ++i) {
        const std::string name = "t" + std::to_string(i) + ".pgm";
        write_file(dir.cwd() / name, pgm(300, 200));
        fs::permissions(dir.cwd() / name, fs::perms::all);
        args.push_back(name);
    }
    // The tool alone as that user: it may start five more tasks. The limit
    // counts every process of the user, so the user is one that no other
    // process has, not even this test run at the same time elsewhere.
    const uid_t user = static_cast<uid_t>(200000 + ::getpid() % 100000);
    RunOptions limited = with_threads(8);
    limited.before_exec = [user] {
        const rlimit tasks{6, 6};
        if (::setgid(user) != 0 || ::setuid(user) != 0 || ::setrlimit(RLIMIT_NPROC, &tasks) != 0)
            ::_exit(126);
    };
    const ToolRun batch = run_tool(args, dir.cwd(), limited);
    EXPECT_EQ(batch.status, 0) << describe(batch);
    EXPECT_NE(batch.err.find("Note: team of "), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find(" more threads or processes can start)\n"), std::string::npos) << batch.err;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(read_file(dir.cwd() / "out" / ("t" + std::to_string(i) + "_enhanced.png")), reference) << i;
    const ToolRun classic = run_tool({"t0.pgm"}, dir.cwd(), limited);
    EXPECT_EQ(classic.status, 0) << describe(classic);
    EXPECT_NE(classic.out.find("threads=8\n"), std::string::npos) << classic.out;
    EXPECT_EQ(read_file(dir.cwd() / "t0_enhanced.png"), reference);
}

// ---------------------------------------------------------------- memory

// The cgroup v2 directory this process belongs to, with its memory
// controller delegated to children; empty when there is none.
fs::path own_memory_cgroup()
{
    std::string self = read_file("/proc/self/cgroup"), path;
    for (std::size_t at = 0; at < self.size();) {
        const std::size_t end = self.find('\n', at);
        const std::string line = self.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("0::", 0) == 0)
            path = line.substr(3);
        at = end == std::string::npos ? self.size() : end + 1;
    }
    for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        const fs::path dir = fs::path(mount) / fs::path(path).relative_path();
        std::error_code error;
        if (!path.empty() && fs::exists(dir / "cgroup.subtree_control", error) &&
            read_file(dir / "cgroup.subtree_control").find("memory") != std::string::npos)
            return dir;
    }
    return {};
}

// Under a real memory cgroup that fits one image's decoding but not four
// at once, four jobs give the same bytes as one: each decoder waits for
// the memory it claims. Where the machine gives no memory cgroup to make
// below the test's own, the fixture cgroup trees of the unit tests cover
// the reading and the gate's own tests the waiting.
TEST(MemoryCgroup, SeveralJobsUnderALimitThatFitsOneImageGiveTheBytesOfOne)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's shadow memory would count against the limit";
#endif
    const fs::path parent = own_memory_cgroup();
    if (parent.empty())
        GTEST_SKIP() << "no cgroup v2 memory controller delegated below this process's own cgroup";
    const fs::path child = parent / ("fracenhance-test-" + std::to_string(::getpid()));
    std::error_code error;
    if (!fs::create_directory(child, error))
        GTEST_SKIP() << "cannot make a memory cgroup below this process's own: " << error.message();
    write_file(child / "memory.max", std::to_string(std::uint64_t{384} << 20));
    if (fs::exists(child / "memory.swap.max"))
        write_file(child / "memory.swap.max", "0");

    const ScratchDir dir;
    std::vector<std::string> inputs;
    const int width = 4000, height = 3000;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int i = 0; i < 4; ++i) {
        for (std::size_t p = 0; p < rgb.size(); ++p)
            rgb[p] = static_cast<unsigned char>((p * static_cast<std::size_t>(7 + i)) ^ (p / 12000));
        const std::string name = "in" + std::to_string(i) + ".png";
        ASSERT_NE(stbi_write_png((dir.cwd() / name).c_str(), width, height, 3, rgb.data(), width * 3), 0);
        inputs.push_back(name);
    }
    const auto run_jobs = [&](const char* jobs, const char* out, const RunOptions& options) {
        std::vector<std::string> args = {"-q", "-j", jobs, "-a", "0.5", "-d", out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        return run_tool(args, dir.cwd(), options);
    };
    const ToolRun one = run_jobs("1", "one", RunOptions());
    ASSERT_TRUE(exited_with(one, 0)) << describe(one);
    RunOptions limited;
    const std::string procs = (child / "cgroup.procs").string();
    limited.before_exec = [procs] {
        const int fd = ::open(procs.c_str(), O_WRONLY);
        if (fd < 0 || ::write(fd, "0", 1) != 1)
            ::_exit(125);
        ::close(fd);
    };
    const ToolRun four = run_jobs("4", "four", limited);
    fs::remove(child, error);
    ASSERT_TRUE(exited_with(four, 0)) << describe(four);
    for (const std::string& input : inputs) {
        const std::string name = input.substr(0, input.size() - 4) + "_enhanced.png";
        EXPECT_EQ(read_file(dir.cwd() / "four" / name), read_file(dir.cwd() / "one" / name)) << name;
    }
}

// Address-space limits from well below a run's need to above it, every
// thread count from 1 to 4, both modes, bench and file mode, and an RGB
// PNG whose decoder needs several times what its enhancement does, in both
// forms: every run completes or ends with one memory line and status 1,
// whichever allocation fails, in the decoder or the tool, inside a
// parallel region or outside.
TEST(AddressSpaceSweep, EveryRunCompletesOrFailsWithOneMemoryLine)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#endif
    const ScratchDir dir;
    write_file(dir.root() / "in.pgm", pgm(4000, 4000));
    {
        const int width = 3000, height = 2000;
        std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
        for (std::size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = static_cast<unsigned char>((i * 7) ^ (i / 9000));
        ASSERT_NE(stbi_write_png((dir.root() / "rgb.png").c_str(), width, height, 3, rgb.data(), width * 3), 0);
    }
    const struct {
        std::vector<std::string> args;
        rlim_t lowest_mib; // where the tool itself can still start
    } runs[] = {
        {{"--bench", "4000x4000", "0"}, 96}, {{"--bench", "4000x4000", "0.5"}, 96}, {{"../in.pgm"}, 96},
        {{"../in.pgm", "0.5"}, 96},           {{"../rgb.png", "0.5"}, 40},
        {{"-o", "out.png", "-a", "0.5", "../rgb.png"}, 48}};
    for (int threads = 1; threads <= 4; ++threads) {
        for (const auto& [args, lowest_mib] : runs) {
            // Up in 8 MiB steps to the first limit the run completes under.
            bool completed = false;
            for (rlim_t mib = lowest_mib; mib <= 1024 && !completed; mib += 8) {
                RunOptions options = with_threads(threads);
                options.address_space = mib << 20;
                const ToolRun run = run_tool(args, dir.cwd(), options);
                const std::string what = args[0] + " " + args.back() + ", " + std::to_string(threads) +
                                         " threads, " + std::to_string(mib) + " MiB";
                ASSERT_TRUE(run.exited) << what << "\n" << describe(run);
                completed = run.status == 0;
                if (completed)
                    continue;
                EXPECT_EQ(run.status, 1) << what << "\n" << describe(run);
                EXPECT_EQ(lines(run.err).size(), 1u) << what << "\n" << describe(run);
                const bool memory_line = run.err.rfind("Not enough memory: ", 0) == 0 ||
                                         run.err.rfind("Out of memory: ", 0) == 0;
                EXPECT_TRUE(memory_line) << what << "\n" << describe(run);
            }
            EXPECT_TRUE(completed) << args[0] << " " << args.back() << ", " << threads << " threads";
        }
    }
}

} // namespace
