// Lines that name several files without options, and the rules that keep an
// output from losing an input or the user's time: what is refused before any
// decoding, and where a result goes when its name is a device, a pipe or a
// descriptor.
#include "end_to_end/tool_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <vector>

using namespace tool_test;

namespace {

const fs::path kFixtures = FIXTURES_DIR;

// Writes the 13 x 7 texture that every test enhances at path; its bytes.
std::string put_image(const fs::path& path)
{
    const std::string image = read_file(kFixtures / "texture.pgm");
    write_file(path, image);
    return image;
}

// The report of one image with its measured lines left out, and its team,
// which depends on how many images share the threads.
std::string block(const std::string& input, const std::string& mode, const std::string& saved)
{
    return "Loaded: " + input + "  (13 x 7)  threads=T\n" + mode + "\nSaved : " + saved + "\n";
}

const std::string kAdaptive = "Mode: adaptive alpha [0.3, 0.9], window=7";

std::string without_measures(const std::string& out)
{
    const std::string measured = std::regex_replace(out, std::regex("(Elapsed|PSNR   |Contrast): [^\n]*\n"), "");
    return std::regex_replace(measured, std::regex("threads=[0-9]+"), "threads=T");
}

// The names added to dir since before.
std::vector<std::string> added(const std::vector<std::string>& before, const fs::path& dir)
{
    std::vector<std::string> names;
    for (const std::string& name : names_in(dir))
        if (std::find(before.begin(), before.end(), name) == before.end())
            names.push_back(name);
    return names;
}

// A listening Unix socket at path, for as long as the descriptor is open.
int socket_at(const fs::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

TEST(SeveralFiles, ASecondArgumentThatIsAFileAndNotANumberMakesEveryArgumentAnInput)
{
    const std::string image = read_file(kFixtures / "texture.pgm");
    const std::string fixed = "Mode: fixed alpha=";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out; // without the measured lines
        std::string err;
        std::vector<std::string> written;
    } cases[] = {
        // Several images: each its own report, in input order, adaptive.
        {{"a.png", "b.png", "c.png"},
         0,
         block("a.png", kAdaptive, "a_enhanced.png") + "\n" + block("b.png", kAdaptive, "b_enhanced.png") + "\n" +
             block("c.png", kAdaptive, "c_enhanced.png"),
         "",
         {"a_enhanced.png", "b_enhanced.png", "c_enhanced.png"}},
        {{"a.png", "1.png"},
         0,
         block("a.png", kAdaptive, "a_enhanced.png") + "\n" + block("1.png", kAdaptive, "1_enhanced.png"),
         "",
         {"1_enhanced.png", "a_enhanced.png"}},
        // A link to a file counts as the file; "-" is the file called -.
        {{"a.png", "link.png", "-"},
         0,
         block("a.png", kAdaptive, "a_enhanced.png") + "\n" + block("link.png", kAdaptive, "link_enhanced.png") +
             "\n" + block("-", kAdaptive, "-_enhanced.png"),
         "",
         {"-_enhanced.png", "a_enhanced.png", "link_enhanced.png"}},
        // A failure among them costs only its own image, and the status.
        {{"a.png", "b.png", "missing.png"},
         1,
         block("a.png", kAdaptive, "a_enhanced.png") + "\n" + block("b.png", kAdaptive, "b_enhanced.png"),
         "\nFailed to load: missing.png\n",
         {"a_enhanced.png", "b_enhanced.png"}},
        {{"-bench", "b.png"}, 1, "\n" + block("b.png", kAdaptive, "b_enhanced.png"), "Failed to load: -bench\n",
         {"b_enhanced.png"}},
        // Refused whole before any work.
        {{"a.png", "a.png"}, 1, "", "Outputs collide: a.png and a.png both write a_enhanced.png\n", {}},
        {{"a.png", "old_enhanced.png", "old.png"},
         1,
         "",
         "Output would replace an input: old.png writes old_enhanced.png\n",
         {}},
        // Everything else is the classic run of the first file.
        {{"a.png", "abc"}, 0, block("a.png", kAdaptive, "a_enhanced.png"), "", {"a_enhanced.png"}},
        {{"a.png", "0,5"}, 0, block("a.png", kAdaptive, "a_enhanced.png"), "", {"a_enhanced.png"}},
        {{"a.png", "nan"}, 0, block("a.png", fixed + "nan", "a_enhanced.png"), "", {"a_enhanced.png"}},
        {{"a.png", "0.5", "b.png"}, 0, block("a.png", fixed + "0.50", "a_enhanced.png"), "", {"a_enhanced.png"}},
        {{"1", "2", "3"}, 0, block("1", fixed + "2.00", "1_enhanced.png"), "", {"1_enhanced.png"}},
        {{"a.png", " 0.5"}, 0, block("a.png", fixed + "0.50", "a_enhanced.png"), "", {"a_enhanced.png"}},
        {{"a.png", "0.5 "}, 0, block("a.png", fixed + "0.50", "a_enhanced.png"), "", {"a_enhanced.png"}},
        {{"a.png", "sub"}, 0, block("a.png", kAdaptive, "a_enhanced.png"), "", {"a_enhanced.png"}},
        {{"a.png", "dangling.png"}, 0, block("a.png", kAdaptive, "a_enhanced.png"), "", {"a_enhanced.png"}},
        {{"--bench", "b.png"}, 1, "", "Bad WxH: b.png\n", {}},
        {{"--foo"}, 1, "", "Failed to load: --foo\n", {}},
    };
    ScratchDir dir;
    std::string classic_result;
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A directory of its own for every line, holding the same files.
        const fs::path cwd = dir.cwd() / std::to_string(row++);
        fs::create_directory(cwd);
        for (const char* name : {"a.png", "b.png", "c.png", "1.png", "-", "1", "2", "3", " 0.5", "0.5 ", "old.png",
                                 "old_enhanced.png"})
            write_file(cwd / name, image);
        fs::create_symlink("b.png", cwd / "link.png");
        fs::create_symlink("gone.png", cwd / "dangling.png");
        fs::create_directory(cwd / "sub");
        const std::vector<std::string> before = names_in(cwd);

        const ToolRun run = run_tool(c.args, cwd);
        EXPECT_TRUE(exited_with(run, c.status)) << describe(run);
        EXPECT_EQ(without_measures(run.out), c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(added(before, cwd), c.written);
        // Whichever form made it, a.png's result is the same file.
        if (fs::exists(cwd / "a_enhanced.png") && c.out.find(kAdaptive) != std::string::npos) {
            const std::string result = read_file(cwd / "a_enhanced.png");
            if (classic_result.empty())
                classic_result = result;
            EXPECT_TRUE(result == classic_result);
        }
        EXPECT_EQ(read_file(cwd / "old_enhanced.png"), image);
    }
}

TEST(OutputRules, RefusedBeforeAnyDecoding)
{
    ScratchDir dir;
    const fs::path& cwd = dir.cwd();
    const std::string image = put_image(cwd / "a.png");
    fs::create_directories(cwd / "col");
    write_file(cwd / "col/a.png", image);
    write_file(cwd / "col/a_enhanced.png", image);
    fs::create_directory(cwd / "sub");
    fs::create_directory_symlink(".", cwd / "here");
    const int socket = socket_at(cwd / "socket");
    const std::string col = (cwd / "col").string();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // An output that is an input, spelt another way.
        {{"-o", "a.png", "a.png"}, "Output would replace an input: a.png writes a.png\n"},
        {{"-o", "here/a.png", "a.png"}, "Output would replace an input: a.png writes here/a.png\n"},
        {{"-d", col, "col/a.png", "col/a_enhanced.png"},
         "Output would replace an input: col/a.png writes col/a_enhanced.png\n"},
        // Names of formats that the tool does not write, whatever the case.
        {{"-o", "out.jpg", "a.png"}, "Unsupported output format: out.jpg (the tool writes .png, .tif and .tiff)\n"},
        {{"-o", "sub/OUT.Jpeg", "a.png"},
         "Unsupported output format: sub/OUT.Jpeg (the tool writes .png, .tif and .tiff)\n"},
        {{"-q", "-o", "x.webp", "a.png"}, "Unsupported output format: x.webp (the tool writes .png, .tif and .tiff)\n"},
        // Nowhere to write: the failure line at once, no report lines.
        {{"-v", "-o", "nodir/x.png", "a.png"}, "Failed to write: nodir/x.png\nReason: No such file or directory\n"},
        {{"--report=tsv", "-o", "nodir/x.png", "a.png"}, "Failed to write: nodir/x.png\n"},
        {{"-v", "-o", "a.png/x.png", "a.png"}, "Failed to write: a.png/x.png\nReason: Not a directory\n"},
        {{"-v", "-o", "sub", "a.png"}, "Failed to write: sub\nReason: not a regular file\n"},
        {{"-v", "-o", "socket", "a.png"}, "Failed to write: socket\nReason: not a regular file\n"},
        {{"-v", "-o", "/dev/fd/200", "a.png"}, "Failed to write: /dev/fd/200\nReason: Bad file descriptor\n"},
        {{"-v", "-o", "/dev/stdin", "a.png"}, "Failed to write: /dev/stdin\nReason: Bad file descriptor\n"},
        {{"-v", "-o", "/proc/self/status", "a.png"},
         "Failed to write: /proc/self/status\nReason: on /dev, /proc or /sys, where no file is written\n"},
        {{"-v", "-o", "/dev/new.png", "a.png"},
         "Failed to write: /dev/new.png\nReason: on /dev, /proc or /sys, where no file is written\n"},
    };
    const std::vector<std::string> before = names_in(cwd);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ToolRun run = run_tool(c.args, cwd);
        EXPECT_TRUE(exited_with(run, 1)) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    ::close(socket);
    EXPECT_EQ(names_in(cwd), before);
    EXPECT_EQ(names_in(cwd / "col"), (std::vector<std::string>{"a.png", "a_enhanced.png"}));
    EXPECT_EQ(read_file(cwd / "a.png"), image);
    EXPECT_EQ(read_file(cwd / "col/a_enhanced.png"), image);
}

TEST(OutputRules, NamesThatWriteAsPngAndWhereTheResultGoes)
{
    ScratchDir dir;
    const fs::path& cwd = dir.cwd();
    const std::string image = put_image(cwd / "a.png");
    ASSERT_TRUE(exited_with(run_tool({"a.png", "0.5"}, cwd), 0));
    const std::string expected = read_file(cwd / "a_enhanced.png");
    fs::create_symlink("a.png", cwd / "link.png");
    ASSERT_EQ(::mkfifo((cwd / "pipe").c_str(), 0600), 0);

    // Files: any name that names no image format is a PNG; a link at the
    // name is replaced, and the input it led to kept.
    for (const char* name : {"r.PNG", "tmp.XXXXXX", "noext", "link.png"}) {
        SCOPED_TRACE(name);
        const ToolRun run = run_tool({"-q", "-a", "0.5", "-o", name, "a.png"}, cwd);
        EXPECT_TRUE(exited_with(run, 0)) << describe(run);
        EXPECT_FALSE(fs::is_symlink(cwd / name));
        EXPECT_TRUE(read_file(cwd / name) == expected);
    }
    EXPECT_EQ(read_file(cwd / "a.png"), image);

    // A FIFO is written as it is, not replaced.
    std::future<std::string> piped = std::async(std::launch::async, [&] { return read_file(cwd / "pipe"); });
    ToolRun run = run_tool({"-q", "-a", "0.5", "-o", "pipe", "a.png"}, cwd);
    EXPECT_TRUE(exited_with(run, 0)) << describe(run);
    EXPECT_TRUE(piped.get() == expected);
    EXPECT_EQ(fs::status(cwd / "pipe").type(), fs::file_type::fifo);

    // Devices are written in place, their failures in the system's words.
    run = run_tool({"-q", "-o", "/dev/null", "a.png"}, cwd);
    EXPECT_TRUE(exited_with(run, 0)) << describe(run);
    run = run_tool({"-q", "-v", "-o", "/dev/full", "a.png"}, cwd);
    EXPECT_TRUE(exited_with(run, 1)) << describe(run);
    EXPECT_EQ(run.err, "Failed to write: /dev/full\nReason: No space left on device\n");

    // The descriptor links write to the descriptor, the report moving to
    // standard error as with "-"; the links themselves stay.
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/dev/./stdout"}) {
        SCOPED_TRACE(name);
        run = run_tool({"-a", "0.5", "-o", name, "a.png"}, cwd);
        EXPECT_TRUE(exited_with(run, 0)) << describe(run);
        EXPECT_TRUE(run.out == expected);
        EXPECT_EQ(without_measures(run.err), block("a.png", "Mode: fixed alpha=0.50", name));
    }
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));

    // Standard output closed: the PNG's failure, not the report's.
    RunOptions closed;
    closed.closed = {1};
    for (const char* name : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(name);
        run = run_tool({"-v", "-o", name, "a.png"}, cwd, closed);
        EXPECT_TRUE(exited_with(run, 1)) << describe(run);
        EXPECT_EQ(run.err, std::string("Failed to write: ") + name + "\nReason: Bad file descriptor\n");
    }
    // The same for standard error, whose failure line is lost with it.
    closed.closed = {2};
    run = run_tool({"-q", "-o", "/dev/stderr", "a.png"}, cwd, closed);
    EXPECT_TRUE(exited_with(run, 1)) << describe(run);
    EXPECT_EQ(names_in(cwd), (std::vector<std::string>{"a.png", "a_enhanced.png", "link.png", "noext", "pipe",
                                                       "r.PNG", "tmp.XXXXXX"}));
}

TEST(OutputRules, AReportThatCannotBeWrittenSaysWhy)
{
    ScratchDir dir;
    put_image(dir.cwd() / "a.png");
    put_image(dir.cwd() / "b.png");
    RunOptions full;
    full.stdout_path = "/dev/full";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"a.png"}, {"-a", "0.5", "a.png"}, {"--report=tsv", "a.png"}, {"a.png", "b.png"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ToolRun run = run_tool(args, dir.cwd(), full);
        EXPECT_TRUE(exited_with(run, 1)) << describe(run);
        EXPECT_EQ(run.err, "Failed to write report: No space left on device\n");
    }
}

TEST(OutputRules, TsvLeavesTheOutputOfAFailedImageEmpty)
{
    ScratchDir dir;
    put_image(dir.cwd() / "a.png");
    const ToolRun run = run_tool({"--report=tsv", "-o", "/dev/full", "a.png"}, dir.cwd());
    EXPECT_TRUE(exited_with(run, 1)) << describe(run);
    const std::vector<std::string> rows = lines(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_TRUE(std::regex_match(rows[1], std::regex("a\\.png\t\t13\t7\tadaptive\t.*\twrite-failed\t[0-9]+"))) << rows[1];
}

// Runs the tool as the unprivileged user nobody; only root can.
void become_nobody()
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(125);
}

TEST(OutputRules, PermissionsAndOwners)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: runs the tool as another user and gives files away";
    ScratchDir dir;
    const fs::path& cwd = dir.cwd();
    const std::string image = put_image(cwd / "a.png");
    write_file(cwd / "secret.png", image);
    ::chmod((cwd / "secret.png").c_str(), 0600);
    // nobody may enter and read, not write.
    ::chmod(dir.root().c_str(), 0755);
    ::chmod(cwd.c_str(), 0755);
    ::chmod((cwd / "a.png").c_str(), 0644);
    RunOptions nobody;
    nobody.before_exec = become_nobody;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-v", "secret.png", "-o", "/dev/null"}, "Failed to load: secret.png\nReason: Permission denied\n"},
        {{"-v", "-o", "x.png", "a.png"}, "Failed to write: x.png\nReason: Permission denied\n"},
        {{"a.png", "secret.png"}, "Failed to write: a_enhanced.png\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ToolRun run = run_tool(c.args, cwd, nobody);
        EXPECT_TRUE(exited_with(run, 1)) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }

    // Root replacing another user's file leaves it theirs.
    write_file(cwd / "theirs.png", "old");
    ASSERT_EQ(::chown((cwd / "theirs.png").c_str(), 65534, 65534), 0);
    const ToolRun run = run_tool({"-q", "-o", "theirs.png", "a.png"}, cwd);
    EXPECT_TRUE(exited_with(run, 0)) << describe(run);
    struct stat owner {};
    ASSERT_EQ(::stat((cwd / "theirs.png").c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 65534u);
    EXPECT_EQ(owner.st_gid, 65534u);
    EXPECT_NE(read_file(cwd / "theirs.png"), "old");
}

} // namespace
