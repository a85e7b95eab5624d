// The option form's rules: which command lines take it, what they parse
// to, how outputs are planned, how jobs share threads and what is printed.
#include "run_pipeline/batch.hpp"
#include "run_pipeline/memory_gate.hpp"
#include "command_line/option_form.hpp"
#include "command_line/options.hpp"
#include "run_pipeline/progress.hpp"
#include "run_pipeline/report.hpp"
#include "resource_limits/resource_limits.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace fracenhance::cli;

namespace {

// argv for the parser, with the program name first.
struct Argv {
    explicit Argv(std::vector<std::string> args) : words(std::move(args))
    {
        words.insert(words.begin(), "fracenhance");
        for (std::string& w : words)
            pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> words;
    std::vector<char*> pointers;
};

// The options of a command line that must parse.
Options parsed(std::vector<std::string> args)
{
    Argv a(std::move(args));
    Options o;
    std::string error;
    EXPECT_TRUE(parse_options(a.argc(), a.argv(), o, error)) << error;
    return o;
}

TEST(OptionForm, TakenOnlyWhenAnArgumentIsExactlyAnOption)
{
    const struct {
        std::vector<std::string> args;
        bool option_form;
    } cases[] = {
        {{"photo.jpg"}, false},
        {{"photo.jpg", "0.5"}, false},
        {{"photo.jpg", "-0.5"}, false},
        {{"photo.jpg", "-1"}, false},
        {{"-dash.pgm"}, false},
        {{"-qv", "photo.jpg"}, false},
        {{"--verb", "photo.jpg"}, false},
        {{"-"}, false},
        {{"--bench", "8x8", "-q"}, false},
        {{"--help"}, true},
        {{"-h"}, true},
        {{"photo.jpg", "-q"}, true},
        {{"--alpha=0.5", "photo.jpg"}, true},
        {{"--output-dir", "out", "a.jpg"}, true},
        {{"--", "-dash.pgm"}, true},
        {{"--depth=16", "scan.tif"}, true},
        {{"x", "--bench"}, false},
    };
    for (const auto& c : cases) {
        Argv a(c.args);
        EXPECT_EQ(uses_option_form(a.argc(), a.argv()), c.option_form) << ::testing::PrintToString(c.args);
    }
}

TEST(OptionForm, ParsesValidLines)
{
    Options o = parsed({"-q", "a.jpg", "-a", "0.5", "b.png", "-j3", "--report=tsv", "-v", "--", "-c.png"});
    EXPECT_TRUE(o.quiet && o.verbose && o.fixed);
    EXPECT_EQ(o.alpha, 0.5f);
    EXPECT_EQ(o.jobs, 3);
    EXPECT_EQ(o.report, ReportStyle::Tsv);
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.jpg", "b.png", "-c.png"}));

    // Numbers are operands, and the value of an option even when they look
    // like one; clusters and attached values work as in GNU tools.
    o = parsed({"-qvo", "-", "-", "--depth", "16"});
    EXPECT_EQ(o.output, "-");
    EXPECT_EQ(o.depth, 16);
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"-"}));

    o = parsed({"-d", "out", "x.jpg", "-0.5", "--adaptive"});
    EXPECT_FALSE(o.fixed);
    EXPECT_EQ(o.output_dir, "out");
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"x.jpg", "-0.5"}));

    // The order text reads as the classic form's alpha does.
    EXPECT_EQ(parsed({"--alpha", "1e-3", "x"}).alpha, static_cast<float>(1e-3));
    // The largest orders whose magnitudes stay finite at each depth.
    EXPECT_EQ(parsed({"-a", "444", "x"}).alpha, 444.0f);
    EXPECT_EQ(parsed({"-a", "223", "--depth", "16", "x"}).alpha, 223.0f);
}

TEST(OptionForm, RefusesBadLinesWithOneMessage)
{
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-a", "abc", "x"}, "Bad alpha: abc"},
        {{"-a", "0,5", "x"}, "Bad alpha: 0,5"},
        {{"-a", "-1", "x"}, "Bad alpha: -1"},
        {{"-a", "0", "x"}, "Bad alpha: 0"},
        {{"-a", " 0.5", "x"}, "Bad alpha:  0.5"},
        {{"-a", "nan", "x"}, "Bad alpha: nan"},
        {{"-a", "1e39", "x"}, "Bad alpha: 1e39"},
        {{"-a", "1e-50", "x"}, "Bad alpha: 1e-50"},
        // Orders whose magnitudes overflow, at the depth given before or after.
        {{"-a", "1000", "x"}, "Bad alpha: 1000"},
        {{"-a", "445", "x"}, "Bad alpha: 445"},
        {{"-a", "224", "--depth", "16", "x"}, "Bad alpha: 224"},
        {{"--depth=16", "--alpha=3e2", "x"}, "Bad alpha: 3e2"},
        {{"-a", "0.5", "--adaptive", "x"}, "--alpha and --adaptive cannot be used together"},
        {{"-o", "r.png", "a", "b"}, "--output takes exactly one input; use --output-dir for several"},
        {{"-o", "r.png", "-d", "out", "a"}, "--output and --output-dir cannot be used together"},
        {{"-q", "-"}, "Standard input (-) needs --output PATH or --output -"},
        {{"-q"}, "No input image (see --help)"},
        {{"-j", "0", "x"}, "Bad jobs: 0"},
        {{"-j", "2x", "x"}, "Bad jobs: 2x"},
        {{"-j", "-2", "x"}, "Bad jobs: -2"},
        {{"--depth", "12", "x"}, "Bad depth: 12 (8 or 16)"},
        {{"--report", "csv", "x"}, "Bad report: csv (the one format is tsv)"},
        {{"-x", "-q", "a"}, "Unknown option: -x"},
        {{"--frobnicate", "-q", "a"}, "Unknown option: --frobnicate"},
        {{"--quiet=yes", "a"}, "--quiet takes no value"},
        {{"--out", "x", "-q", "a"}, "Ambiguous option: --out"},
        {{"-q", "-xq", "a"}, "Unknown option: -x"},
        {{"-q", "a", "-o"}, "Missing value for -o"},
        {{"-q", "a", "--output"}, "Missing value for --output"},
        {{"-o", "", "a"}, "--output needs a path"},
    };
    for (const auto& c : cases) {
        Argv a(c.args);
        Options o;
        std::string error;
        EXPECT_FALSE(parse_options(a.argc(), a.argv(), o, error)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.args);
    }
}

TEST(OptionForm, HelpAndVersionOutrankEveryOtherCheck)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-a", "abc", "--help"}, {"-q", "--version"}, {"--bogus", "-h"}}) {
        Argv a(args);
        Options o;
        std::string error;
        EXPECT_TRUE(parse_options(a.argc(), a.argv(), o, error)) << error;
        EXPECT_TRUE(o.help || o.version);
    }
}

TEST(PlanTasks, NamesOutputsAndRefusesCollisions)
{
    Options o;
    o.inputs = {"a/cat.png", "pics\\dog.final.jpg"};
    std::vector<ImageTask> tasks;
    std::string error;
    ASSERT_TRUE(plan_tasks(o, tasks, error)) << error;
    EXPECT_EQ(tasks[0].output, "cat_enhanced.png");
    EXPECT_EQ(tasks[1].output, "dog.final_enhanced.png");
    o.output_dir = "out";
    ASSERT_TRUE(plan_tasks(o, tasks, error)) << error;
    EXPECT_EQ(tasks[0].output, "out/cat_enhanced.png");

    const struct {
        std::vector<std::string> inputs;
        std::string dir;
        std::string error;
    } refused[] = {
        {{"a/cat.png", "b/cat.jpg"}, "", "Outputs collide: a/cat.png and b/cat.jpg both write cat_enhanced.png"},
        {{"x.png", "x.png"}, "out/", "Outputs collide: x.png and x.png both write out/x_enhanced.png"},
        {{"x.png", "out/x_enhanced.png"}, "out", "Output would replace an input: x.png writes out/x_enhanced.png"},
        {{"x.png", "./out//x_enhanced.png"}, "out", "Output would replace an input: x.png writes ./out//x_enhanced.png"},
    };
    for (const auto& c : refused) {
        Options r;
        r.inputs = c.inputs;
        r.output_dir = c.dir;
        EXPECT_FALSE(plan_tasks(r, tasks, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(Jobs, DefaultPolicyAndThreadShares)
{
    EXPECT_EQ(default_jobs(1, 15), 1);
    EXPECT_EQ(default_jobs(15, 15), 1);
    EXPECT_EQ(default_jobs(16, 15), 15);
    EXPECT_EQ(default_jobs(200, 1), 1);
    // Every thread is used once, and no job gets none.
    for (const int threads : {1, 2, 7, 15}) {
        for (const int jobs : {1, 2, 4, 15, 40}) {
            int sum = 0;
            for (int job = 0; job < jobs; ++job) {
                EXPECT_GE(job_threads(job, jobs, threads), 1);
                sum += job_threads(job, jobs, threads);
            }
            EXPECT_EQ(sum, std::max(jobs, threads)) << jobs << " jobs, " << threads << " threads";
        }
    }
    EXPECT_EQ(job_threads(0, 4, 15), 4);
    EXPECT_EQ(job_threads(3, 4, 15), 3);
}

TEST(Reports, LinesAndTsvRows)
{
    ImageRecord ok;
    ok.input = "in\tx.png";
    ok.output = "out/in\tx_enhanced.png";
    ok.width = 9;
    ok.height = 7;
    ok.threads = 2; // the share shown; the job ran with one
    ok.team = 1;
    ok.ms = 1.25;
    ok.psnr = 6.5;
    ok.contrast = 1.15674;
    const std::vector<Segment> lines = line_report(ok, 0.5f, false, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].failure);
    EXPECT_EQ(lines[0].text, "Loaded: in\tx.png  (9 x 7)  threads=2\nMode: fixed alpha=0.50\nElapsed: 1.2 ms\n"
                             "PSNR   : 6.50 dB\nContrast: 1.1567\nSaved : out/in\tx_enhanced.png\n");
    EXPECT_EQ(tsv_row(ok, 0.0f), "in\\tx.png\tout/in\\tx_enhanced.png\t9\t7\tadaptive\t0.3-0.9\t1.2\t6.50\t1.1567\tok\t1\n");

    ImageRecord unwritable = ok;
    unwritable.status = ImageStatus::WriteFailed;
    unwritable.reason = "Permission denied";
    const std::vector<Segment> failed = line_report(unwritable, 0.0f, true, true);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].text, "Failed to write: out/in\tx_enhanced.png\n");
    EXPECT_EQ(failed[1].text, "Reason: Permission denied\n");
    EXPECT_TRUE(failed[0].failure && failed[1].failure);

    ImageRecord broken;
    broken.input = "b.jpg";
    broken.output = "b_enhanced.png";
    broken.status = ImageStatus::LoadFailed;
    broken.reason = "not an image of a known kind, or damaged";
    EXPECT_EQ(line_report(broken, 0.0f, false, false).size(), 1u);
    EXPECT_EQ(tsv_row(broken, 0.7f), "b.jpg\t\t\t\tfixed\t0.70\t\t\t\tload-failed\t\n");

    // Refused for memory with its size known (from the file's header), or
    // before any size was known (standard input too large to hold).
    ImageRecord refused;
    refused.input = "big.png";
    refused.status = ImageStatus::NotEnoughMemory;
    refused.memory_message = not_enough_memory_line(std::uint64_t{2} << 30, std::uint64_t{1} << 30);
    refused.width = 12000;
    refused.height = 9000;
    EXPECT_EQ(tsv_row(refused, 0.7f), "big.png\t\t12000\t9000\tfixed\t0.70\t\t\t\tnot-enough-memory\t\n");
    refused.input = "-";
    refused.width = refused.height = 0;
    EXPECT_EQ(tsv_row(refused, 0.7f), "-\t\t\t\tfixed\t0.70\t\t\t\tnot-enough-memory\t\n");
    EXPECT_EQ(line_report(refused, 0.7f, false, true)[0].text,
              "Not enough memory: the run needs 2048 MiB, the system has 1024 MiB available\n");
}

TEST(Progress, CountsRateAndTimeLeft)
{
    EXPECT_EQ(progress_line(0, 200, 5000000), "[0/200]");
    EXPECT_EQ(progress_line(50, 200, 2000000000), "[50/200] 25.0 images/s, 6 s left");
}

TEST(MemoryGate, LaterImagesWaitForMemoryAndTooLargeOnesAreRefused)
{
    MemoryGate gate;
    // A fixed figure: the machine's own moves with every other process.
    gate.read_available = [] { return std::uint64_t{8} << 30; };
    std::string message;
    EXPECT_FALSE(admit(gate, ~std::uint64_t{0} >> 1, message));
    EXPECT_EQ(message, "Not enough memory: the run needs 8796093022208 MiB, the system has 8192 MiB available\n");

    // Half of what is available and one byte more: two never fit together.
    const std::uint64_t half = (std::uint64_t{8} << 30) / 2 + 1;
    ASSERT_TRUE(admit(gate, half, message)) << message;
    std::atomic<bool> second_admitted{false};
    std::thread second([&] {
        std::string m;
        second_admitted = admit(gate, half, m);
    });
    // The second cannot have been admitted while the first holds its share.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_admitted);
    release(gate, half);
    second.join();
    EXPECT_TRUE(second_admitted);
    release(gate, half);
}

// An image through the gate with a fixed figure of available memory: one
// that fits its enhancement is admitted alone although its decoder claims
// more, one that does not is refused with both figures before it is
// decoded (a file cut short after its header is refused the same way),
// and nothing is written.
TEST(MemoryGate, ImageIsJudgedOnItsDecodersClaimBeforeDecoding)
{
    const std::string camera = SAMPLES_DIR "/camera.png"; // 512 x 512
    const tool_test::ScratchDir inputs;
    const std::string cut = (inputs.root() / "cut.png").string();
    tool_test::write_file(cut, tool_test::read_file(camera).substr(0, 4096));
    const std::uint64_t run_need = fracenhance::limits::file_run_memory_need(512, 512, 1, false, 8);
    static std::uint64_t figure = 0;
    const struct {
        std::string input;
        std::uint64_t available;
        ImageStatus status;
    } cases[] = {{camera, run_need, ImageStatus::Ok},
                 {camera, run_need - 1, ImageStatus::NotEnoughMemory},
                 {cut, run_need - 1, ImageStatus::NotEnoughMemory},
                 {cut, run_need, ImageStatus::LoadFailed}};
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " with " + std::to_string(c.available) + " bytes available");
        const tool_test::ScratchDir dir;
        const std::string out = (dir.cwd() / "out.png").string();
        MemoryGate gate;
        figure = c.available;
        gate.read_available = [] { return figure; };
        ImageTask task{c.input, out, fracenhance::io::replaced_file(out)};
        const ImageRecord r = enhance_image(task, 0.5f, 8, gate, nullptr, kDefaultMemoryBudget);
        EXPECT_EQ(r.status, c.status);
        if (c.status != ImageStatus::Ok) {
            EXPECT_EQ(tool_test::names_in(dir.cwd()), std::vector<std::string>{});
        }
        if (c.status == ImageStatus::NotEnoughMemory) {
            EXPECT_EQ(r.memory_message, not_enough_memory_line(run_need, c.available));
            EXPECT_EQ(r.width, 512);
            EXPECT_EQ(r.height, 512);
        }
        EXPECT_EQ(gate.running, 0);
        EXPECT_EQ(gate.reserved, 0u);
    }
    omp_set_num_threads(threads);
}

TEST(MemoryGate, ImageThatWouldRunAloneIsJudgedByItsRunAndWaitsForTheOthers)
{
    constexpr std::uint64_t kAvailable = std::uint64_t{1} << 30;
    MemoryGate gate;
    gate.read_available = [] { return kAvailable; };
    std::string message;
    // Alone, a decoder whose peak exceeds the figure is let in as long as
    // the enhancement after it fits; one whose enhancement does not fit is
    // refused with that figure.
    ASSERT_TRUE(admit(gate, 2 * kAvailable, kAvailable / 2, message)) << message;
    release(gate, 2 * kAvailable);
    EXPECT_FALSE(admit(gate, 2 * kAvailable, kAvailable + 1, message));
    EXPECT_EQ(message, "Not enough memory: the run needs 1025 MiB, the system has 1024 MiB available\n");

    // Beside a running image, the same claim waits until that one is done;
    // one that fits beside it once its peak has passed goes in then.
    ASSERT_TRUE(admit(gate, kAvailable / 2, message));
    std::atomic<int> admitted{0};
    std::thread large([&] {
        std::string m;
        admitted += admit(gate, 2 * kAvailable, kAvailable / 4, m) ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(admitted, 0);
    resize(gate, kAvailable / 2, kAvailable / 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(admitted, 0) << "admitted beside a running image it does not fit beside";
    release(gate, kAvailable / 8);
    large.join();
    EXPECT_EQ(admitted, 1);
    release(gate, 2 * kAvailable);
    EXPECT_EQ(gate.running, 0);
    EXPECT_EQ(gate.reserved, 0u);
}

} // namespace
