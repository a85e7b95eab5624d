// End-to-end tests of the fracenhance binary: each test runs the built tool in
// a fresh scratch working directory and checks its standard output,
// standard error, exit status and the PNG file it leaves behind.

#include "end_to_end/tool_runner.hpp"

#include <fracenhance/quality_measures.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace tool_test;

namespace {

// Both directories arrive as string macros, so they must be defined for this file when it is
// compiled.
const std::string kSamples = SAMPLES_DIR;
const std::string kFixtures = FIXTURES_DIR;

// Compared character for character with the report's second line, so a change to the tool's alpha
// range or window size has to be repeated here.
const char* const kAdaptiveLine = "Mode: adaptive alpha [0.3, 0.9], window=7";

// The tool in dir with env added to its environment.
ToolRun run(const fs::path& dir, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env = {})
{
    // A run whose env names no OMP_NUM_THREADS is still expected to report two threads, both in
    // Expected and in the Dispatch test's benchmark line.
    RunOptions options;
    options.env = env;
    return run_tool(args, dir, options);
}

// Takes a format with exactly one floating-point conversion. The buffer holds the widest finite
// double under %.2f, about 312 characters, together with a short label; anything longer would be
// cut off by snprintf and not overrun.
std::string format(const char* fmt, double value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// The names added to dir since before was taken.
std::vector<std::string> added_since(const std::vector<std::string>& before, const fs::path& dir) {
    // Works on names alone: a file that was removed, or rewritten under its old name, does not
    // show up. The result keeps the order names_in gives.
    std::vector<std::string> added;
    for (const std::string& name : names_in(dir))
        if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    return added;
}

// Reads four bytes, most significant first, so 00 00 01 02 gives 258. Each char goes through
// uint8_t first, because a plain char may be signed and a byte such as 0x89 would then spread ones
// over the higher bits. Nothing checks the range: at + 3 must lie inside s.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Checks that the file is a complete PNG whose header says one 8-bit grey
// channel of the given size, and that it holds nothing after its IEND chunk.
void expect_grey_png(const fs::path& path, int width, int height) {
    const std::string png = read_file(path);
    // The minimum is the 8-byte signature, 25 bytes of IHDR (length 4, type 4, data 13, CRC 4) and
    // 12 bytes of IEND. This has to be fatal, since the fixed offsets below would otherwise index
    // past the end. A fatal assertion leaves only this function, so the caller carries on.
    ASSERT_GE(png.size(), 8u + 25u + 12u) << path << " is too short for a PNG";
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
    EXPECT_EQ(be32(png, 8), 13u) << "IHDR length";
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // The IHDR data starts at byte 16, after the signature (0 to 7), the chunk length (8 to 11)
    // and the chunk type (12 to 15). Width and height take four bytes each, which puts the bit
    // depth at 24 and the colour type at 25.
    EXPECT_EQ(be32(png, 16), static_cast<std::uint32_t>(width)) << "IHDR width";
    EXPECT_EQ(be32(png, 20), static_cast<std::uint32_t>(height)) << "IHDR height";
    EXPECT_EQ(int(std::uint8_t(png[24])), 8) << "IHDR bit depth";
    EXPECT_EQ(int(std::uint8_t(png[25])), 0) << "IHDR colour type";
    // The explicit length 12 is needed because the literal starts with zero bytes; without it the
    // string would be empty. Checking the last bytes of the file also catches the tail of an
    // older, longer file that was overwritten in place.
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12))
        << path << " does not end with the IEND chunk";
}

// The report's PSNR and Contrast lines as the library gives them for the
// input and result bytes.
std::string psnr_line(const Grey& input, const Grey& result) {
    // The input is the reference and the result is the image under test. Both must have the same
    // number of pixels, which expect_success checks before it calls this.
    const fracenhance::BytePlane reference(input.pixels.begin(), input.pixels.end());
    const fracenhance::BytePlane test(result.pixels.begin(), result.pixels.end());
    // Rounded to the same two decimals as the report, so the comparison is between texts and needs
    // no tolerance.
    return format("PSNR   : %.2f dB", fracenhance::psnr(reference, test));
}

std::string contrast_line(const Grey& result) {
    const fracenhance::BytePlane bytes(result.pixels.begin(), result.pixels.end());
    return format("Contrast: %.4f", fracenhance::contrast(bytes));
}

// Filled by position in braces at the call sites, so the order of the fields matters. Leaving out
// the last one gives the default of two threads.
struct Expected {
    std::string typed_path;   // the input argument as given
    std::string mode_line;
    std::string output_name;  // expected file name in the working directory
    int threads = 2;
};

// Checks a successful file-mode run: the six report lines, the written PNG,
// and that the PSNR and Contrast lines describe that PNG against the input.
// Returns the decoded result.
Grey expect_success(const ToolRun& r, const ScratchDir& dir, const fs::path& input_on_disk,
                    const Expected& e) {
    // The function returns a value, so gtest's fatal ASSERT macros cannot be used in it. It
    // records failures with EXPECT and returns an empty Grey wherever going on would read missing
    // data; callers have to allow for that.
    EXPECT_TRUE(exited_with(r, 0)) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    const Grey input = load_grey(input_on_disk);
    EXPECT_TRUE(input.ok()) << "test cannot decode " << input_on_disk;
    // The qualification is required: the new variable is already in scope in its own initialiser
    // and hides the function of the same name.
    const std::vector<std::string> lines = tool_test::lines(r.out);
    EXPECT_EQ(lines.size(), 6u) << describe(r);
    // Splitting into lines may not reveal a missing final newline, so the raw text is checked as
    // well. The test for empty output keeps back() from being called on an empty string.
    EXPECT_EQ(r.out.empty() ? '\0' : r.out.back(), '\n') << "last line unterminated";
    if (lines.size() != 6u || !input.ok()) return Grey{};

    char loaded[4096];
    std::snprintf(loaded, sizeof loaded, "Loaded: %s  (%d x %d)  threads=%d", e.typed_path.c_str(),
                  input.width, input.height, e.threads);
    EXPECT_EQ(lines[0], loaded);
    EXPECT_EQ(lines[1], e.mode_line);
    // The time differs from run to run, so only its shape is checked: digits, one decimal and the
    // unit.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Elapsed: [0-9]+\.[0-9] ms)"))) << lines[2];
    // Only a finite number passes: a result identical to the input, whose PSNR is infinite, would
    // not match. A negative sign is allowed.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(PSNR   : -?[0-9]+\.[0-9]{2} dB)"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(Contrast: [0-9]+\.[0-9]{4})"))) << lines[4];
    EXPECT_EQ(lines[5], "Saved : " + e.output_name);

    const fs::path out_path = dir.cwd() / e.output_name;
    EXPECT_TRUE(fs::exists(out_path)) << "no " << e.output_name << " in the working directory";
    if (!fs::exists(out_path)) return Grey{};
    expect_grey_png(out_path, input.width, input.height);
    Grey result = load_grey(out_path);
    EXPECT_EQ(result.width, input.width);
    EXPECT_EQ(result.height, input.height);
    // The size checks above do not stop the function, so this keeps planes of unequal length away
    // from the PSNR computation.
    if (result.pixels.size() != input.pixels.size()) return Grey{};
    // The figures are recomputed from the decoded files, which ties the report to the bytes really
    // saved and not to some earlier state of the image, such as one before rounding to 8 bits.
    EXPECT_EQ(lines[3], psnr_line(input, result)) << "PSNR disagrees with the files";
    EXPECT_EQ(lines[4], contrast_line(result)) << "Contrast disagrees with the file";
    return result;
}

std::string fixture(const std::string& name) { return kFixtures + "/" + name; }
std::string sample(const std::string& name) { return kSamples + "/" + name; }

// ---------------------------------------------------------------- usage and dispatch

TEST(Usage, NoArgumentPrintsUsageWithProgramNameAsInvoked) {
    ScratchDir dir;
    // The usage text must repeat argv[0] untouched. The second name holds a slash, a backslash and
    // a space, so shortening it to a base name or quoting it would show.
    for (const std::string& argv0 : std::vector<std::string>{"fracenhance", "./tools/fe\\x y", tool_path()}) {
        SCOPED_TRACE(argv0);
        RunOptions options;
        options.argv0 = argv0;
        ToolRun r = run_tool({}, dir.cwd(), options);
        EXPECT_TRUE(exited_with(r, 1)) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Usage: " + argv0 + " <input.png> [alpha]\n"
                         "       " + argv0 + " --bench WxH [alpha]\n"
                         "  alpha=0 or omitted -> adaptive mode\n");
    }
    EXPECT_TRUE(fs::is_empty(dir.cwd()));
}

TEST(Dispatch, OnlyExactBenchSelectsBenchmark) {
    ScratchDir dir;
    // Anything but the exact bytes "--bench" is an input path, even with a
    // valid size after it.
    for (const std::string& first :
         std::vector<std::string>{"--BENCH", "-bench", "--bench=64x48", "--bench ", "bench"}) {
        SCOPED_TRACE(first);
        ToolRun r = run(dir.cwd(), {first, "8x8"});
        EXPECT_TRUE(exited_with(r, 1)) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Failed to load: " + first + "\n");
    }
    // The counterpart to the loop: the same size with the exact word does run the benchmark. With
    // no alpha given the benchmark uses fixed 0.60, whereas file mode falls back to adaptive.
    ToolRun bench = run(dir.cwd(), {"--bench", "8x8"});
    EXPECT_TRUE(exited_with(bench, 0)) << describe(bench);
    // regex_match must cover the whole output, so a second line or other stray text fails the test
    // too.
    EXPECT_TRUE(std::regex_match(bench.out, std::regex("8,8,2,fixed,0\\.60,[0-9]+\\.[0-9]{2}\n")))
        << describe(bench);
    EXPECT_TRUE(fs::is_empty(dir.cwd()));
}

// ---------------------------------------------------------------- file mode

TEST(FileMode, OrderArgumentSelectsMode) {
    struct Case {
        std::vector<std::string> extra;
        std::string mode_line;
    };
    // An order counts as fixed only if it is still above zero as a float. Text that is no number
    // acts like 0, and just the first argument after the path is read: "0.5" "0.9" gives 0.50,
    // while "abc" "0.7" stays adaptive.
    const std::vector<Case> cases = {
        {{}, kAdaptiveLine},
        {{"0"}, kAdaptiveLine},
        {{"-0.5"}, kAdaptiveLine},
        {{"abc"}, kAdaptiveLine},
        {{"-inf"}, kAdaptiveLine},
        // Positive as a double but zero once narrowed to float.
        {{"1e-50"}, kAdaptiveLine},
        {{"0.5"}, "Mode: fixed alpha=0.50"},
        {{"1.5"}, "Mode: fixed alpha=1.50"},
        // Printed from the float: 0.005f is 0.00499999988...
        {{"0.005"}, "Mode: fixed alpha=0.00"},
        {{"0.5", "0.9"}, "Mode: fixed alpha=0.50"},
        {{"abc", "0.7", "more"}, kAdaptiveLine},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.extra) label += "[" + a + "]";
        SCOPED_TRACE("alpha args " + label);
        ScratchDir dir;
        // Copying the fixture under a plain name keeps the typed path relative and the expected
        // output name the same for each case.
        write_file(dir.cwd() / "cat.png", read_file(fixture("texture_grey.png")));
        std::vector<std::string> args = {"cat.png"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolRun r = run(dir.cwd(), args);
        expect_success(r, dir, dir.cwd() / "cat.png", {"cat.png", c.mode_line, "cat_enhanced.png"});
    }
}

TEST(FileMode, LoadedLineReportsThreadCount) {
    for (const char* threads : {"1", "3", "5"}) {
        SCOPED_TRACE(threads);
        ScratchDir dir;
        ToolRun r = run(dir.cwd(), {sample("camera.png"), "0.6"}, {{"OMP_NUM_THREADS", threads}});
        expect_success(r, dir, sample("camera.png"),
                       {sample("camera.png"), "Mode: fixed alpha=0.60", "camera_enhanced.png",
                        std::atoi(threads)});
    }
}

TEST(FileMode, ResultDoesNotDependOnThreadCount) {
    for (const auto& alpha : std::vector<std::vector<std::string>>{{}, {"0.45"}}) {
        SCOPED_TRACE(alpha.empty() ? "adaptive" : "fixed");
        // Filled by the one-thread run and compared with the seven-thread run. If the first run
        // fails, this stays empty and the second run is stored instead of compared; the test has
        // failed by then anyway.
        std::vector<std::uint8_t> first;
        std::string first_report;
        for (const char* threads : {"1", "7"}) {
            ScratchDir dir;
            std::vector<std::string> args = {sample("chelsea.png")};
            args.insert(args.end(), alpha.begin(), alpha.end());
            ToolRun r = run(dir.cwd(), args, {{"OMP_NUM_THREADS", threads}});
            Grey g = expect_success(r, dir, sample("chelsea.png"),
                                    {sample("chelsea.png"), alpha.empty() ? kAdaptiveLine : "Mode: fixed alpha=0.45",
                                     "chelsea_enhanced.png", std::atoi(threads)});
            std::vector<std::string> lines = tool_test::lines(r.out);
            // Just the PSNR and Contrast lines are kept, since the Loaded line names the thread
            // count and the Elapsed line changes with each run.
            std::string report = lines.size() == 6 ? lines[3] + "\n" + lines[4] : "";
            if (first.empty()) {
                first = g.pixels;
                first_report = report;
            } else {
                // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, gives the short message on
                // failure instead of printing two pixel vectors.
                EXPECT_TRUE(g.pixels == first) << "pixels differ between 1 and 7 threads";
                EXPECT_EQ(report, first_report);
            }
        }
    }
}

TEST(FileMode, OutputNamedAfterInputInWorkingDirectory) {
    // The name starts after the last slash or backslash, whichever comes later, and ends before
    // its last dot. So "sub.dir/a.b\\c" gives "c", a dot in a directory name does not count,
    // "archive.tar.gz" loses only ".gz", and ".hidden" leaves an empty stem.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cat.png", "cat_enhanced.png"},
        {"images/cat.jpg", "cat_enhanced.png"},
        {"pics\\holiday.final.jpg", "holiday.final_enhanced.png"},
        {"../scans.old/page", "page_enhanced.png"},
        {"mixed/dir\\cat.bmp", "cat_enhanced.png"},
        {"archive.tar.gz", "archive.tar_enhanced.png"},
        {"noext", "noext_enhanced.png"},
        {"trailing.", "trailing_enhanced.png"},
        {".hidden", "_enhanced.png"},
        {"sub.dir/a.b\\c", "c_enhanced.png"},
        {"./x.y.z", "x.y_enhanced.png"},
    };
    const std::string image = read_file(fixture("texture_grey.png"));
    for (const auto& [input, output] : cases) {
        SCOPED_TRACE(input);
        ScratchDir dir;
        // Backslashes are ordinary file-name bytes here.
        fs::create_directories((dir.cwd() / input).parent_path());
        write_file(dir.cwd() / input, image);
        // Taken after the input is in place, so that the input, or the directory created for it,
        // is not counted as an addition.
        const std::vector<std::string> before = names_in(dir.cwd());
        // The "../scans.old/page" case puts its input beside the working directory. This listing
        // shows whether the tool wrote an output there as well.
        const std::vector<std::string> root_before = names_in(dir.root());

        ToolRun r = run(dir.cwd(), {input, "0.5"});
        expect_success(r, dir, dir.cwd() / input, {input, "Mode: fixed alpha=0.50", output});

        EXPECT_EQ(added_since(before, dir.cwd()), std::vector<std::string>{output})
            << "files added to the working directory";
        EXPECT_EQ(names_in(dir.root()), root_before) << "files added beside the working directory";
    }
}

TEST(FileMode, InputElsewhereWritesIntoWorkingDirectoryAndReplacesOldOutput) {
    ScratchDir dir;
    // A stale file much longer than the new PNG: it must be replaced, not
    // overwritten in place.
    write_file(dir.cwd() / "camera_enhanced.png", std::string(1 << 20, 'j'));
    // The sample directory is shared by the tests and not a scratch copy, so it is compared with
    // its own earlier listing instead of an expected set of names.
    const std::vector<std::string> samples_before = names_in(kSamples);

    ToolRun r = run(dir.cwd(), {sample("camera.png")});
    expect_success(r, dir, sample("camera.png"), {sample("camera.png"), kAdaptiveLine, "camera_enhanced.png"});

    // The exact listing also rules out a temporary file left over from the replacement.
    EXPECT_EQ(names_in(dir.cwd()), std::vector<std::string>{"camera_enhanced.png"});
    EXPECT_EQ(names_in(kSamples), samples_before) << "output written beside the input";
}

// Every input format becomes a one-channel 8-bit PNG of the input's size,
// and the report's PSNR and contrast describe that file.
TEST(FileMode, EveryFormatGivesGreyPngAndMatchingReport) {
    struct Case {
        std::string path;
        std::string stem;
    };
    std::vector<Case> cases = {
        {sample("camera.png"), "camera"},
        {sample("chelsea.png"), "chelsea"},
    };
    for (const char* name :
         {"texture_grey.png", "texture_grey16.png", "texture_rgb16.png", "texture_palette.png",
          "texture_grey_alpha.png", "texture_rgba.png", "texture.bmp", "texture.tga", "texture.pgm",
          "texture.ppm", "texture.gif", "texture_progressive.jpg", "flat.png", "single_pixel.png"}) {
        std::string n = name;
        // Only the last extension goes, so texture.bmp, texture.tga and the other texture.* inputs
        // share the output name texture_enhanced.png. Each run therefore needs its own scratch
        // directory, or one result could stand in for another.
        cases.push_back({fixture(n), n.substr(0, n.rfind('.'))});
    }
    for (const Case& c : cases) {
        // The empty string means that no alpha argument is passed at all; it is never handed to
        // the tool as an empty argument.
        for (const std::string& alpha : std::vector<std::string>{"", "0.7"}) {
            SCOPED_TRACE(c.path + (alpha.empty() ? " adaptive" : " fixed " + alpha));
            if (c.path == sample("camera.png") && alpha.empty()) continue;  // run elsewhere
            ScratchDir dir;
            std::vector<std::string> args = {c.path};
            if (!alpha.empty()) args.push_back(alpha);
            ToolRun r = run(dir.cwd(), args);
            expect_success(r, dir, c.path,
                           {c.path, alpha.empty() ? kAdaptiveLine : "Mode: fixed alpha=0.70",
                            c.stem + "_enhanced.png"});
        }
    }
}

// Small images whose enhanced bytes are known exactly: they show that the
// written file holds the enhancement itself, unflipped and untransposed.
TEST(FileMode, KnownImagesGiveKnownBytes) {
    struct Case {
        std::string name;
        std::vector<std::string> alpha;
        std::string mode_line;
        // Only the rows listed here are compared; for impulse9.png these are the top, middle and
        // bottom rows.
        std::map<int, std::vector<int>> rows;  // row index -> expected bytes
        int width;
        int height;
    };
    // Every row of the step image has this result. It is not the same read backwards, so a
    // mirrored output fails, and a transposed one fails because its values would vary down the
    // columns instead.
    const std::vector<int> step_row = {0, 0, 0, 180, 255, 0, 0, 0, 0};
    std::map<int, std::vector<int>> step_rows;
    for (int y = 0; y < 9; ++y) step_rows[y] = step_row;
    const std::vector<Case> cases = {
        {"impulse9.png", {"0.5"}, "Mode: fixed alpha=0.50",
         {{0, {7, 0, 0, 0, 5, 0, 0, 0, 7}},
          {4, {5, 4, 3, 2, 255, 65, 16, 8, 5}},
          {8, {7, 0, 0, 0, 5, 0, 0, 0, 7}}},
         9, 9},
        {"step9.png", {"1"}, "Mode: fixed alpha=1.00", step_rows, 9, 9},
        // A constant image gives all zeros in both modes.
        {"flat.png", {}, kAdaptiveLine, {{0, {0, 0, 0, 0, 0}}, {3, {0, 0, 0, 0, 0}}}, 5, 4},
        {"flat.png", {"0.3"}, "Mode: fixed alpha=0.30", {{0, {0, 0, 0, 0, 0}}, {3, {0, 0, 0, 0, 0}}}, 5, 4},
        {"single_pixel.png", {}, kAdaptiveLine, {{0, {0}}}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.mode_line);
        ScratchDir dir;
        write_file(dir.cwd() / c.name, read_file(fixture(c.name)));
        std::vector<std::string> args = {c.name};
        args.insert(args.end(), c.alpha.begin(), c.alpha.end());
        ToolRun r = run(dir.cwd(), args);
        const std::string stem = c.name.substr(0, c.name.rfind('.'));
        Grey g = expect_success(r, dir, dir.cwd() / c.name, {c.name, c.mode_line, stem + "_enhanced.png"});
        // Fatal, because expect_success returns an empty Grey after some failures and the row
        // slices below would then run past its pixels.
        ASSERT_EQ(g.width, c.width);
        ASSERT_EQ(g.height, c.height);
        for (const auto& [y, expected] : c.rows) {
            // Pixels are stored row after row without padding, so row y covers y * width up to but
            // not including (y + 1) * width: for row 4 of a 9-wide image, bytes 36 to 44.
            std::vector<int> row(g.pixels.begin() + y * g.width, g.pixels.begin() + (y + 1) * g.width);
            EXPECT_EQ(row, expected) << "row " << y;
        }
    }
    // flat.png is 200 everywhere and the result 0 everywhere.
    ScratchDir dir;
    ToolRun r = run(dir.cwd(), {fixture("flat.png")});
    std::vector<std::string> lines = tool_test::lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << describe(r);
    // With an error of 200 at every pixel the PSNR is 10 * log10(255^2 / 200^2) = 20 *
    // log10(1.275), which is about 2.11 dB.
    EXPECT_EQ(lines[3], "PSNR   : 2.11 dB");
    EXPECT_EQ(lines[4], "Contrast: 0.0000");
}

TEST(FileMode, NonFiniteOrdersStillWriteAnImage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"inf", "Mode: fixed alpha=inf"},
        {"nan", "Mode: fixed alpha=nan"},
        // The float nearest 1e30, printed in full.
        {"1e30", format("Mode: fixed alpha=%.2f", double(float(1e30)))},
    };
    // NaN fails every ordered comparison and is still expected to be fixed, so the tool has to
    // pick adaptive by asking whether alpha is at most zero; asking whether it is above zero would
    // send NaN the other way. expect_success also demands finite PSNR and Contrast figures for
    // these orders.
    for (const auto& [alpha, mode_line] : cases) {
        SCOPED_TRACE(alpha);
        ScratchDir dir;
        ToolRun r = run(dir.cwd(), {fixture("texture_grey.png"), alpha});
        expect_success(r, dir, fixture("texture_grey.png"),
                       {fixture("texture_grey.png"), mode_line, "texture_grey_enhanced.png"});
    }
}

TEST(FileMode, UnloadableInputIsReported) {
    ScratchDir dir;
    write_file(dir.cwd() / "x.png", "this is not an image\n");
    write_file(dir.cwd() / "empty.png", "");
    // The first 3000 bytes are a valid beginning of a PNG, so recognising the signature and header
    // is not enough: the load has to fail on the incomplete data.
    write_file(dir.cwd() / "cut.png", read_file(sample("camera.png")).substr(0, 3000));
    fs::create_directory(dir.cwd() / "folder.png");
    const std::vector<std::string> before = names_in(dir.cwd());
    for (const std::string& path : std::vector<std::string>{"missing.png", "no such\\dir/x.png", "x.png",
                                                             "empty.png", "cut.png", "folder.png",
                                                             (dir.cwd() / "missing").string()}) {
        SCOPED_TRACE(path);
        ToolRun r = run(dir.cwd(), {path, "0.5"});
        EXPECT_TRUE(exited_with(r, 1)) << describe(r);
        EXPECT_EQ(r.out, "");
        // This form of the command prints the path as typed and nothing more. The option form, as
        // tested in banded_input_test.cpp, adds a Reason line.
        EXPECT_EQ(r.err, "Failed to load: " + path + "\n");
    }
    // One listing after all the runs is enough, because any output or temporary file from any of
    // them would still be there.
    EXPECT_EQ(names_in(dir.cwd()), before);
}

TEST(FileMode, UnwritableOutputIsReportedAfterTheReport) {
    // A directory in the output's place stops the write even for root.
    for (const auto& alpha : std::vector<std::vector<std::string>>{{}, {"0.5"}}) {
        SCOPED_TRACE(alpha.empty() ? "adaptive" : "fixed");
        ScratchDir dir;
        write_file(dir.cwd() / "cat.png", read_file(fixture("texture_grey.png")));
        // Fatal, because without this directory the write would succeed and the checks below would
        // test nothing.
        ASSERT_TRUE(fs::create_directory(dir.cwd() / "cat_enhanced.png"));
        std::vector<std::string> args = {"cat.png"};
        args.insert(args.end(), alpha.begin(), alpha.end());
        ToolRun r = run(dir.cwd(), args, {{"OMP_NUM_THREADS", "3"}});
        EXPECT_TRUE(exited_with(r, 1)) << describe(r);
        EXPECT_EQ(r.err, "Failed to write: cat_enhanced.png\n");
        std::vector<std::string> lines = tool_test::lines(r.out);
        // Five lines instead of six: the measurements are printed before the write is tried, and
        // the Saved line appears only once it has succeeded. Scripts reading standard output
        // therefore have to look at the exit status as well.
        ASSERT_EQ(lines.size(), 5u) << describe(r);
        EXPECT_EQ(lines[0], "Loaded: cat.png  (13 x 7)  threads=3");
        EXPECT_EQ(lines[1], alpha.empty() ? kAdaptiveLine : "Mode: fixed alpha=0.50");
        EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Elapsed: [0-9]+\.[0-9] ms)"))) << lines[2];
        EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(PSNR   : [0-9]+\.[0-9]{2} dB)"))) << lines[3];
        EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(Contrast: [0-9]+\.[0-9]{4})"))) << lines[4];
        // The failed write must neither replace the directory with a file nor leave anything
        // inside it.
        EXPECT_TRUE(fs::is_directory(dir.cwd() / "cat_enhanced.png"));
        EXPECT_TRUE(fs::is_empty(dir.cwd() / "cat_enhanced.png"));
    }
}

// ---------------------------------------------------------------- benchmark mode

TEST(Benchmark, MissingSizeIsReported) {
    ScratchDir dir;
    ToolRun r = run(dir.cwd(), {"--bench"});
    EXPECT_TRUE(exited_with(r, 1)) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--bench requires WxH\n");
}

TEST(Benchmark, BadSizeIsReportedAsTyped) {
    ScratchDir dir;
    // "0x10" is not hexadecimal here but a width of 0 and a height of 10. The x must be lower case
    // and follow the first number directly. At the upper limit, 65536 * 32768 is 2147483648, one
    // more than a signed 32-bit integer holds, and 46341 * 46341 is 2147488281, while 46340
    // squared would still fit.
    for (const std::string& size : std::vector<std::string>{
             "0x10", "10x0", "10", "10X10", "abc", "-5x5", "5x-5", "64 x48", "x10", "", " ",
          // Pixel counts beyond a signed 32-bit integer.
          "65536x32768", "2147483647x2", "46341x46341"}) {
        SCOPED_TRACE("[" + size + "]");
        ToolRun r = run(dir.cwd(), {"--bench", size, "0.5"});
        EXPECT_TRUE(exited_with(r, 1)) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Bad WxH: " + size + "\n");
    }
    EXPECT_TRUE(fs::is_empty(dir.cwd()));
}

TEST(Benchmark, PrintsOneLineAndWritesNothing) {
    struct Case {
        std::vector<std::string> args;  // after "--bench"
        std::string head;               // the line up to the milliseconds
    };
    // White space and a plus sign are accepted before either number, and text after the second is
    // ignored. The alpha field shows 0.00 for a negative order, not the value typed, and a third
    // argument has no effect.
    const std::vector<Case> cases = {
        {{"64x48"}, "64,48,3,fixed,0.60,"},
        {{"64x48junk"}, "64,48,3,fixed,0.60,"},
        {{" 64x 48"}, "64,48,3,fixed,0.60,"},
        {{"\t+64x\n+48"}, "64,48,3,fixed,0.60,"},
        {{"1x1"}, "1,1,3,fixed,0.60,"},
        {{"1x1", "0"}, "1,1,3,adaptive,0.00,"},
        {{"3x40", "-2"}, "3,40,3,adaptive,0.00,"},
        {{"64x48", "0"}, "64,48,3,adaptive,0.00,"},
        {{"64x48", "-1"}, "64,48,3,adaptive,0.00,"},
        {{"64x48", "abc"}, "64,48,3,adaptive,0.00,"},
        // Negative zero is not less than zero, so it is printed as it is.
        {{"64x48", "-0"}, "64,48,3,adaptive,-0.00,"},
        {{"64x48", "0.35"}, "64,48,3,fixed,0.35,"},
        {{"64x48", "1.5", "ignored"}, "64,48,3,fixed,1.50,"},
        {{"17x5", "0.005"}, "17,5,3,fixed,0.00,"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        ScratchDir dir;
        std::vector<std::string> args = {"--bench"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = run(dir.cwd(), args, {{"OMP_NUM_THREADS", "3"}});
        EXPECT_TRUE(exited_with(r, 0)) << describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << describe(r);
        // substr throws if its start lies beyond the end of the string, so the start is capped at
        // the output's length. Output that is too short then fails the match with a message
        // instead of ending the test with an exception.
        EXPECT_TRUE(std::regex_match(r.out.substr(std::min(c.head.size(), r.out.size())),
                                     std::regex("[0-9]+\\.[0-9]{2}\n")))
            << describe(r);
        EXPECT_TRUE(fs::is_empty(dir.cwd())) << "benchmark left files behind";
    }
}

}  // namespace
