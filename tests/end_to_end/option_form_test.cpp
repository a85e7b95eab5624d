// The option form end to end: the rules of the command line, many images
// in one run, chosen outputs, pipes, the reports and the progress line.
#include "run_pipeline/tool_settings.hpp"
#include "end_to_end/tool_runner.hpp"

#include <fracenhance/quality_measures.hpp>

#include <gtest/gtest.h>
#include <stb_image.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <regex>
#include <optional>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tool_test;

namespace {

const fs::path kFixtures = FIXTURES_DIR;
const fs::path kSamples = SAMPLES_DIR;

// The images that the batch tests share, of sizes from 1 x 1 to a camera
// photograph, in several formats.
const std::vector<fs::path> kImages = {
    kFixtures / "texture_grey.png", kFixtures / "single_pixel.png", kSamples / "chelsea.png",
    kFixtures / "texture.pgm",      kFixtures / "step9.png",        kFixtures / "texture_progressive.jpg",
    kSamples / "camera.png",
};

// The classic form's result of each image, made one at a time in a
// directory of its own: what every option-form run must reproduce.
std::vector<std::string> classic_results(const ScratchDir& dir, const std::vector<fs::path>& images,
                                         const std::string& alpha)
{
    const fs::path place = dir.root() / ("classic" + alpha);
    fs::create_directory(place);
    std::vector<std::string> results;
    for (const fs::path& image : images) {
        std::vector<std::string> args{image.string()};
        if (!alpha.empty())
            args.push_back(alpha);
        const ToolRun run = run_tool(args, place);
        EXPECT_EQ(run.status, 0) << describe(run);
        results.push_back(read_file(place / (image.stem().string() + "_enhanced.png")));
    }
    return results;
}

// The report lines of one image, with the elapsed time left out.
std::string report_without_time(const std::string& input, const std::string& mode, int width, int height,
                                int threads)
{
    return "Loaded: " + input + "  (" + std::to_string(width) + " x " + std::to_string(height) +
           ")  threads=" + std::to_string(threads) + "\n" + mode + "\nElapsed: T ms\n";
}

std::string without_times(const std::string& text)
{
    return std::regex_replace(text, std::regex("Elapsed: [0-9]+\\.[0-9] ms"), "Elapsed: T ms");
}

TEST(CommandLine, ValidAndInvalidLines)
{
    ScratchDir dir;
    write_file(dir.cwd() / "x.pgm", read_file(kFixtures / "texture.pgm"));
    const std::string help_start = "Usage: fracenhance [OPTION]... INPUT...\n"
                                   "       fracenhance INPUT [alpha]\n"
                                   "       fracenhance --bench WxH [alpha]\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_start; // stdout begins with it (all of stdout when exact)
        bool exact;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, help_start, false, ""},
        {{"-h", "x.pgm", "-a", "abc"}, 0, help_start, false, ""},
        {{"--version"}, 0, "fracenhance 0.2.0\nKernel paths: scalar", false, ""},
        {{"-a", "abc", "x.pgm"}, 1, "", true, "Bad alpha: abc\n"},
        {{"-a", "0,5", "x.pgm"}, 1, "", true, "Bad alpha: 0,5\n"},
        {{"--alpha=-1", "x.pgm"}, 1, "", true, "Bad alpha: -1\n"},
        {{"-a", "0.5", "--adaptive", "x.pgm"}, 1, "", true, "--alpha and --adaptive cannot be used together\n"},
        {{"-o", "r.png", "x.pgm", "x.pgm"}, 1, "", true,
         "--output takes exactly one input; use --output-dir for several\n"},
        {{"-q", "-"}, 1, "", true, "Standard input (-) needs --output PATH or --output -\n"},
        {{"-q"}, 1, "", true, "No input image (see --help)\n"},
        {{"-j", "0", "x.pgm"}, 1, "", true, "Bad jobs: 0\n"},
        {{"--report", "csv", "x.pgm"}, 1, "", true, "Bad report: csv (the one format is tsv)\n"},
        {{"--bogus", "-q", "x.pgm"}, 1, "", true, "Unknown option: --bogus\n"},
        {{"x.pgm", "-o"}, 1, "", true, "Missing value for -o\n"},
        // The classic form is untouched by anything that is not exactly an
        // option: a number is alpha, other dashed words are paths.
        {{"x.pgm", "-0.5", "--verb"}, 0, "Loaded: x.pgm  (13 x 7)  threads=2\nMode: adaptive", false, ""},
        {{"-qv"}, 1, "", true, "Failed to load: -qv\n"},
        // With an option, a path that begins with a dash follows "--".
        {{"-q", "--", "-qv"}, 1, "", true, "Failed to load: -qv\n"},
        {{"-q", "x.pgm", "-a", "0.5"}, 0, "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunOptions options;
        options.argv0 = "fracenhance";
        const ToolRun run = run_tool(c.args, dir.cwd(), options);
        EXPECT_TRUE(run.exited) << describe(run);
        EXPECT_EQ(run.status, c.status) << describe(run);
        if (c.exact)
            EXPECT_EQ(run.out, c.out_start);
        else
            EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
    // Only the two complete runs wrote anything.
    EXPECT_EQ(names_in(dir.cwd()), (std::vector<std::string>{"x.pgm", "x_enhanced.png"}));
}

TEST(CommandLine, CollidingOutputsAreRefusedBeforeAnyWork)
{
    ScratchDir dir;
    fs::create_directories(dir.cwd() / "a");
    fs::create_directories(dir.cwd() / "b");
    write_file(dir.cwd() / "a/cat.png", read_file(kFixtures / "texture_grey.png"));
    write_file(dir.cwd() / "b/cat.jpg", read_file(kFixtures / "texture_progressive.jpg"));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-q", "a/cat.png", "b/cat.jpg"}, "Outputs collide: a/cat.png and b/cat.jpg both write cat_enhanced.png\n"},
        {{"-d", "out", "a/cat.png", "./a/../b/cat.jpg"},
         "Outputs collide: a/cat.png and ./a/../b/cat.jpg both write out/cat_enhanced.png\n"},
        {{"-d", "a", "a/cat.png", "a/cat_enhanced.png"},
         "Output would replace an input: a/cat.png writes a/cat_enhanced.png\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ToolRun run = run_tool(c.args, dir.cwd());
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(names_in(dir.cwd()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names_in(dir.cwd() / "a"), (std::vector<std::string>{"cat.png"}));
}

TEST(Batch, SameBytesAsTheClassicFormForAnyNumberOfJobs)
{
    ScratchDir dir;
    const std::vector<std::string> adaptive = classic_results(dir, kImages, "");
    const std::vector<std::string> fixed = classic_results(dir, kImages, "0.6");
    const struct {
        std::vector<std::string> options;
        const std::vector<std::string>* expected;
    } cases[] = {
        {{"-j", "1"}, &adaptive},
        {{"--jobs=3"}, &adaptive},
        {{}, &adaptive}, // more images than the two threads: two jobs
        {{"-j", "16", "-a", "0.6"}, &fixed},
        {{"-j2", "--alpha", "0.6"}, &fixed},
    };
    int run_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        const std::string out = "out" + std::to_string(run_number++);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-q", "-d", out});
        for (const fs::path& image : kImages)
            args.push_back(image.string());
        const ToolRun run = run_tool(args, dir.cwd());
        ASSERT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        for (std::size_t i = 0; i < kImages.size(); ++i)
            EXPECT_TRUE(read_file(dir.cwd() / out / (kImages[i].stem().string() + "_enhanced.png")) ==
                        (*c.expected)[i])
                << kImages[i];
    }
}

TEST(Batch, OneBrokenFileAmongGoodOnes)
{
    ScratchDir dir;
    write_file(dir.cwd() / "broken.png", read_file(kFixtures / "texture_grey.png").substr(0, 60));
    write_file(dir.cwd() / "notes.txt", "not an image\n");
    write_file(dir.cwd() / "good.pgm", read_file(kFixtures / "texture.pgm"));
    const std::vector<std::string> inputs = {"good.pgm", "broken.png", "missing.png", "notes.txt", "../other.png"};
    write_file(dir.root() / "other.png", read_file(kFixtures / "texture_grey.png"));

    // One job gets both threads; five share them, one each.
    for (const auto& [jobs, threads] : {std::pair<std::string, int>{"1", 2}, {"5", 1}}) {
        SCOPED_TRACE("jobs " + jobs);
        std::vector<std::string> args = {"-j", jobs, "-d", "out" + jobs, "-v"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        // Reports in input order, a blank line before each but the first,
        // on the stream it begins on; one reason line after each failure.
        const ToolRun run = run_tool(args, dir.cwd());
        EXPECT_EQ(run.status, 1) << describe(run);
        const std::string mode = "Mode: adaptive alpha [0.3, 0.9], window=7";
        const std::regex rest("PSNR   : [0-9.]+ dB\nContrast: [0-9.]+\n");
        EXPECT_EQ(std::regex_replace(without_times(run.out), rest, ""),
                  report_without_time("good.pgm", mode, 13, 7, threads) + "Saved : out" + jobs +
                      "/good_enhanced.png\n\n" +
                      report_without_time("../other.png", mode, 13, 7, threads) + "Saved : out" + jobs +
                      "/other_enhanced.png\n")
            << run.out;
        EXPECT_EQ(run.err, "\nFailed to load: broken.png\nReason: truncated or corrupt data\n"
                           "\nFailed to load: missing.png\nReason: No such file or directory\n"
                           "\nFailed to load: notes.txt\nReason: not an image of a known kind\n");
    }
}

TEST(Batch, TsvRowsInInputOrderAndQuietKeepsThem)
{
    ScratchDir dir;
    write_file(dir.cwd() / "a.pgm", read_file(kFixtures / "texture.pgm"));
    write_file(dir.cwd() / "c.png", read_file(kFixtures / "single_pixel.png"));
    write_file(dir.cwd() / "pages.tif", read_file(kFixtures / "tiff/two_pages.tif"));
    const ToolRun run =
        run_tool({"--report", "tsv", "-qv", "-a", "0.5", "a.pgm", "b.png", "c.png", "pages.tif"}, dir.cwd());
    EXPECT_EQ(run.status, 1) << describe(run);
    const std::vector<std::string> rows = lines(run.out);
    ASSERT_EQ(rows.size(), 5u) << run.out;
    EXPECT_EQ(rows[0], "input\toutput\twidth\theight\tmode\talpha\tms\tpsnr\tcontrast\tstatus\tteam");
    // Four images on two threads: two jobs of one thread each.
    EXPECT_TRUE(std::regex_match(rows[1], std::regex("a\\.pgm\ta_enhanced\\.png\t13\t7\tfixed\t0\\.50\t"
                                                     "[0-9]+\\.[0-9]\t[0-9]+\\.[0-9]{2}\t[0-9]+\\.[0-9]{4}\tok\t1")))
        << rows[1];
    EXPECT_EQ(rows[2], "b.png\t\t\t\tfixed\t0.50\t\t\t\tload-failed\t");
    EXPECT_EQ(rows[3].substr(0, 36), "c.png\tc_enhanced.png\t1\t1\tfixed\t0.50\t");
    EXPECT_EQ(rows[4].substr(rows[4].size() - 5), "\tok\t1");
    EXPECT_EQ(run.err, "Failed to load: b.png\nReason: No such file or directory\n"
                       "Note: pages.tif: first page only: the other pages were skipped\n");
}

// Opens the write end of a FIFO once some process reads it; -1 when none
// does within a minute.
int writer_once_read(const fs::path& fifo)
{
    for (int tries = 0; tries < 6000; ++tries) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Whether every reader of the FIFO is gone (the writer reports an error)
// within a minute.
bool readers_gone(int writer)
{
    pollfd p{writer, POLLOUT, 0};
    for (int tries = 0; tries < 600; ++tries) {
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLERR))
            return true;
        // While a reader is left the FIFO is writable and poll returns at
        // once: wait before asking again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(Batch, TerminatedWhileDecodingLeavesNoProcessBehind)
{
    ScratchDir dir;
    // Two inputs that keep their decoders waiting, each in a job of its own
    // that loads through a loader process.
    for (const char* name : {"a.pgm", "b.pgm"})
        ASSERT_EQ(::mkfifo((dir.cwd() / name).c_str(), 0600), 0);
    RunningTool tool = start_tool({"-j", "2", "-d", "out", "a.pgm", "b.pgm"}, dir.cwd());
    const int a = writer_once_read(dir.cwd() / "a.pgm");
    const int b = writer_once_read(dir.cwd() / "b.pgm");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::kill(tool.pid, SIGTERM);
    const ToolRun run = finish_tool(tool);
    EXPECT_FALSE(run.exited) << describe(run);
    EXPECT_EQ(run.status, SIGTERM);
    // The decoders die with the loaders, and the loaders with the tool,
    // although the inputs are still open for writing.
    EXPECT_TRUE(readers_gone(a));
    EXPECT_TRUE(readers_gone(b));
    ::close(a);
    ::close(b);
    EXPECT_EQ(names_in(dir.cwd() / "out"), std::vector<std::string>{});
}

TEST(Outputs, ChosenPathReplacesALinkAndStandardOutputCarriesThePng)
{
    ScratchDir dir;
    write_file(dir.cwd() / "in.pgm", read_file(kFixtures / "texture.pgm"));
    const std::string expected = classic_results(dir, {dir.cwd() / "in.pgm"}, "0.5")[0];

    // A link at the chosen name is replaced by the result, never followed.
    write_file(dir.root() / "precious", "keep");
    fs::create_symlink(dir.root() / "precious", dir.cwd() / "result.png");
    ToolRun run = run_tool({"-a", "0.5", "-o", "result.png", "in.pgm"}, dir.cwd());
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_FALSE(fs::is_symlink(dir.cwd() / "result.png"));
    EXPECT_TRUE(read_file(dir.cwd() / "result.png") == expected);
    EXPECT_EQ(read_file(dir.root() / "precious"), "keep");
    EXPECT_NE(run.out.find("\nSaved : result.png\n"), std::string::npos) << run.out;

    // "-o -": the PNG alone on standard output, the report on standard error.
    run = run_tool({"--alpha=0.5", "-o", "-", "in.pgm"}, dir.cwd());
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(run.out == expected);
    EXPECT_EQ(run.err.rfind("Loaded: in.pgm  (13 x 7)  threads=2\nMode: fixed alpha=0.50\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\nSaved : -\n"), std::string::npos) << run.err;
    run = run_tool({"--report=tsv", "-a", "0.5", "-o", "-", "in.pgm"}, dir.cwd());
    EXPECT_TRUE(run.out == expected);
    EXPECT_EQ(lines(run.err).size(), 2u) << run.err;

    // Never a PNG onto a terminal.
    RunOptions terminal;
    terminal.output_on_terminal = true;
    run = run_tool({"-o", "-", "in.pgm"}, dir.cwd(), terminal);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Not writing a PNG to a terminal: redirect standard output\n");

    // An output that cannot be written: the failure before any work, the
    // system's reason; nothing left behind.
    run = run_tool({"-v", "-o", "no/such/dir/r.png", "in.pgm"}, dir.cwd());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Failed to write: no/such/dir/r.png\nReason: No such file or directory\n");
    EXPECT_EQ(names_in(dir.cwd()), (std::vector<std::string>{"in.pgm", "result.png"}));
}

TEST(Outputs, StandardInputToStandardOutput)
{
    ScratchDir dir;
    const std::string image = read_file(kFixtures / "texture.pgm");
    write_file(dir.cwd() / "in.pgm", image);
    const std::string expected = classic_results(dir, {dir.cwd() / "in.pgm"}, "")[0];
    RunOptions piped;
    piped.input = image;
    ToolRun run = run_tool({"-o", "-", "-"}, dir.cwd(), piped);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(run.out == expected);
    EXPECT_EQ(run.err.rfind("Loaded: -  (13 x 7)  threads=2\n", 0), 0u) << run.err;

    // Into a file; and an empty input is a load failure with its reason.
    run = run_tool({"-o", "r.png", "-"}, dir.cwd(), piped);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(read_file(dir.cwd() / "r.png") == expected);
    piped.input = "";
    run = run_tool({"-v", "-o", "-", "-"}, dir.cwd(), piped);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Failed to load: -\nReason: ", 0), 0u) << run.err;

    // The classic form reads no standard input: "-" is a file of that name.
    piped.input = image;
    run = run_tool({"-"}, dir.cwd(), piped);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to load: -\n");
    write_file(dir.cwd() / "-", image);
    run = run_tool({"-"}, dir.cwd());
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(read_file(dir.cwd() / "-_enhanced.png") == expected);
}

// Standard input that can never end as an image: a terminal, which is
// refused at once; an endless stream whose first bytes rule out every
// format; an endless stream that starts like a PNG, which may take no more
// memory than decoding it would leave room for.
TEST(Outputs, StandardInputThatCannotBeAnImageEnds)
{
    const struct {
        const char* what;
        void (*feed)();
        std::optional<rlim_t> address_space;
        std::string err_start;
    } cases[] = {
        {"a terminal",
         [] {
             const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
             if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
                 ::_exit(125);
             const int follower = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
             if (follower < 0 || ::dup2(follower, 0) < 0)
                 ::_exit(125);
         },
         std::nullopt, "Failed to load: -\nReason: standard input is a terminal\n"},
        {"endless zeros",
         [] {
             const int zeros = ::open("/dev/zero", O_RDONLY);
             if (zeros < 0 || ::dup2(zeros, 0) < 0)
                 ::_exit(125);
         },
         std::nullopt, "Failed to load: -\nReason: not an image of a known kind\n"},
        {"an endless PNG",
         [] {
             int pipe_ends[2];
             if (::pipe(pipe_ends) != 0)
                 ::_exit(125);
             if (::fork() == 0) {
                 // Ends by SIGPIPE once the tool has gone.
                 ::close(pipe_ends[0]);
                 static char block[1 << 16];
                 std::memcpy(block, "\x89PNG\r\n\x1a\n", 8);
                 while (::write(pipe_ends[1], block, sizeof block) > 0)
                     std::memset(block, 0, 8);
                 ::_exit(0);
             }
             ::close(pipe_ends[1]);
             if (::dup2(pipe_ends[0], 0) < 0)
                 ::_exit(125);
         },
         rlim_t{512} << 20, "Not enough memory: the run needs "},
    };
    for (const auto& c : cases) {
#ifdef UNDER_ASAN
        // Without the address-space limit the bound is the machine's memory.
        if (c.address_space)
            continue;
#endif
        const ScratchDir dir;
        RunOptions options;
        options.before_exec = c.feed;
        options.address_space = c.address_space;
        const ToolRun run = run_tool({"-v", "-o", "out.png", "-"}, dir.cwd(), options);
        EXPECT_TRUE(exited_with(run, 1)) << c.what << "\n" << describe(run);
        EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << c.what << "\n" << describe(run);
        EXPECT_EQ(names_in(dir.cwd()), std::vector<std::string>{}) << c.what;
    }
}

// The grey values of a PNG as they are: 16-bit samples, or 8-bit ones
// 0..255 (which stb_image would scale up).
std::vector<std::uint16_t> load_words(const fs::path& path, int& width, int& height)
{
    if (!stbi_is_16_bit(path.c_str())) {
        const Grey grey = load_grey(path);
        width = grey.width;
        height = grey.height;
        return {grey.pixels.begin(), grey.pixels.end()};
    }
    int channels = 0;
    stbi_us* data = stbi_load_16(path.c_str(), &width, &height, &channels, 1);
    if (!data)
        return {};
    std::vector<std::uint16_t> words(data, data + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    stbi_image_free(data);
    return words;
}

TEST(Depth16, RoundTripThroughTheTool)
{
    ScratchDir dir;
    // A 16-bit scan, an 8-bit file read as words 0..255, a 16-bit TIFF;
    // several at once through the loader processes.
    const std::vector<fs::path> inputs = {kFixtures / "tiff/grey16.png", kFixtures / "texture_grey.png",
                                          kFixtures / "tiff/grey16_tiles_deflate.tif"};
    for (const char* alpha : {"0.5", ""}) {
        SCOPED_TRACE(alpha);
        std::vector<std::string> args = {"--depth=16", "-j", "3", "-d", std::string("out") + alpha};
        if (*alpha)
            args.insert(args.end(), {"-a", alpha});
        for (const fs::path& input : inputs)
            args.push_back(input.string());
        const ToolRun run = run_tool(args, dir.cwd());
        ASSERT_EQ(run.status, 0) << describe(run);
        const std::vector<std::string> report = lines(run.out);
        for (std::size_t i = 0; i < 2; ++i) {
            int width = 0, height = 0, out_width = 0, out_height = 0;
            const std::vector<std::uint16_t> source = load_words(inputs[i], width, height);
            ASSERT_FALSE(source.empty()) << inputs[i];
            fracenhance::Plane plane(source.size());
            fracenhance::WordPlane source_words(source.size());
            for (std::size_t k = 0; k < source.size(); ++k) {
                plane[k] = static_cast<float>(source[k]);
                source_words[k] = source[k];
            }
            const fracenhance::WordPlane expected =
                fracenhance::cli::enhance_words_for_alpha(plane, width, height, *alpha ? std::stof(alpha) : 0.0f);
            const fs::path output =
                dir.cwd() / (std::string("out") + alpha) / (inputs[i].stem().string() + "_enhanced.png");
            const std::vector<std::uint16_t> written = load_words(output, out_width, out_height);
            EXPECT_EQ(out_width, width);
            EXPECT_EQ(out_height, height);
            EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin(), expected.end())) << output;
            // The report's PSNR has the peak 65535.
            char psnr_line[64];
            std::snprintf(psnr_line, sizeof psnr_line, "PSNR   : %.2f dB", fracenhance::psnr(source_words, expected));
            EXPECT_EQ(report.at(i * 7 + 3), psnr_line);
        }
        // The TIFF scan and the PNG of the same picture give one result.
        const fs::path out = dir.cwd() / (std::string("out") + alpha);
        EXPECT_TRUE(read_file(out / "grey16_enhanced.png") == read_file(out / "grey16_tiles_deflate_enhanced.png"));
    }
}

TEST(Progress, OnATerminalUnlessQuiet)
{
    ScratchDir dir;
    std::vector<std::string> args = {"-d", "out"};
    for (const char* name : {"texture.pgm", "texture_grey.png", "step9.png"})
        args.push_back((kFixtures / name).string());
    RunOptions terminal;
    terminal.error_on_terminal = true;
    ToolRun run = run_tool(args, dir.cwd(), terminal);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.err.find("[0/3]"), std::string::npos) << run.err;
    // The line is erased before every report and at the end.
    EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\033[K");
    EXPECT_EQ(lines(run.out).size(), 20u) << run.out;

    args.push_back("-q");
    run = run_tool(args, dir.cwd(), terminal);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
}

} // namespace
