// End-to-end tests of the fracenhance binary: each test runs the built tool in
// a fresh temporary working directory and checks its standard output,
// standard error, exit status and the PNG file it leaves behind.

#include <gtest/gtest.h>
#include <stb_image.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kExe = FRACENHANCE_EXE;
const std::string kSamples = SAMPLES_DIR;
const std::string kFixtures = FIXTURES_DIR;

const char* const kAdaptiveLine = "Mode: adaptive alpha [0.3, 0.9], window=7";

// ---------------------------------------------------------------- files

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// Creates every directory on the way to the last '/' of a relative path.
// Backslashes are ordinary file-name bytes here.
void make_parents(const std::string& base, const std::string& relative) {
    for (std::size_t pos = relative.find('/'); pos != std::string::npos;
         pos = relative.find('/', pos + 1)) {
        std::string dir = base + "/" + relative.substr(0, pos);
        if (!is_directory(dir)) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        }
    }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// A directory under /tmp that lives as long as the object. The tool runs in
// cwd(), a subdirectory, so that inputs can also sit beside it ("../x").
class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/fracenhance_cli_XXXXXX";
        char* made = mkdtemp(templ);
        if (made == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        root_ = made;
        cwd_ = root_ + "/cwd";
        mkdir(cwd_.c_str(), 0755);
    }
    ~TempDir() {
        if (!root_.empty()) nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& root() const { return root_; }
    const std::string& cwd() const { return cwd_; }
    std::string in_cwd(const std::string& name) const { return cwd_ + "/" + name; }

private:
    std::string root_;
    std::string cwd_;
};

// ---------------------------------------------------------------- running the tool

struct Result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

std::string describe(const Result& r) {
    return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out +
           "--- stderr ---\n" + r.err + "---";
}

// Runs the tool with the given arguments in dir. The OpenMP team is pinned to
// two threads unless env sets OMP_NUM_THREADS otherwise; env entries are
// NAME=VALUE pairs added to the inherited environment.
Result run(const std::string& dir, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env = {},
           const std::string& argv0 = kExe) {
    Result result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("OMP_NUM_THREADS", "2", 1);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(argv0.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kExe.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));  // unterminated last line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string format(const char* fmt, double value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// ---------------------------------------------------------------- images

struct Grey {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    bool ok() const { return width > 0; }
};

// Decodes any image as one 8-bit grey channel, as the tool loads its input.
Grey load_grey(const std::string& path) {
    Grey g;
    int channels = 0;
    unsigned char* data = stbi_load(path.c_str(), &g.width, &g.height, &channels, 1);
    if (data == nullptr) return Grey{};
    g.pixels.assign(data, data + static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height));
    stbi_image_free(data);
    return g;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Checks that the file is a complete PNG whose header says one 8-bit grey
// channel of the given size, and that it holds nothing after its IEND chunk.
void expect_grey_png(const std::string& path, int width, int height) {
    const std::string png = read_file(path);
    ASSERT_GE(png.size(), 8u + 25u + 12u) << path << " is too short for a PNG";
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
    EXPECT_EQ(be32(png, 8), 13u) << "IHDR length";
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), static_cast<std::uint32_t>(width)) << "IHDR width";
    EXPECT_EQ(be32(png, 20), static_cast<std::uint32_t>(height)) << "IHDR height";
    EXPECT_EQ(int(std::uint8_t(png[24])), 8) << "IHDR bit depth";
    EXPECT_EQ(int(std::uint8_t(png[25])), 0) << "IHDR colour type";
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12))
        << path << " does not end with the IEND chunk";
}

// The report's PSNR line computed from the input and result bytes.
std::string psnr_line(const std::vector<std::uint8_t>& ref, const std::vector<std::uint8_t>& test) {
    double sum = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        double d = double(ref[i]) - double(test[i]);
        sum += d * d;
    }
    double mse = sum / double(ref.size());
    double db = mse < 1e-10 ? 100.0 : 20.0 * std::log10(255.0 / std::sqrt(mse));
    return format("PSNR   : %.2f dB", db);
}

// The report's Contrast line computed from the result bytes.
std::string contrast_line(const std::vector<std::uint8_t>& values) {
    double sum = 0.0;
    double squares = 0.0;
    for (std::uint8_t v : values) {
        double x = double(float(v));
        sum += x;
        squares += x * x;
    }
    double n = double(values.size());
    double mean = sum / n;
    double c = 0.0;
    if (!(mean < 1e-8)) {
        double var = squares / n - mean * mean;
        if (var < 0) var = 0;
        c = std::sqrt(var) / mean;
    }
    return format("Contrast: %.4f", c);
}

struct Expected {
    std::string typed_path;   // the input argument as given
    std::string mode_line;
    std::string output_name;  // expected file name in the working directory
    int threads = 2;
};

// Checks a successful file-mode run: the six report lines, the written PNG,
// and that the PSNR and Contrast lines describe that PNG against the input.
// Returns the decoded result.
Grey expect_success(const Result& r, const TempDir& dir, const std::string& input_on_disk,
                    const Expected& e) {
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    const Grey input = load_grey(input_on_disk);
    EXPECT_TRUE(input.ok()) << "test cannot decode " << input_on_disk;
    const std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(lines.size(), 6u) << describe(r);
    EXPECT_EQ(r.out.empty() ? '\0' : r.out.back(), '\n') << "last line unterminated";
    if (lines.size() != 6u || !input.ok()) return Grey{};

    char loaded[4096];
    std::snprintf(loaded, sizeof loaded, "Loaded: %s  (%d x %d)  threads=%d", e.typed_path.c_str(),
                  input.width, input.height, e.threads);
    EXPECT_EQ(lines[0], loaded);
    EXPECT_EQ(lines[1], e.mode_line);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Elapsed: [0-9]+\.[0-9] ms)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(PSNR   : -?[0-9]+\.[0-9]{2} dB)"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(Contrast: [0-9]+\.[0-9]{4})"))) << lines[4];
    EXPECT_EQ(lines[5], "Saved : " + e.output_name);

    const std::string out_path = dir.in_cwd(e.output_name);
    EXPECT_TRUE(exists(out_path)) << "no " << e.output_name << " in the working directory";
    if (!exists(out_path)) return Grey{};
    expect_grey_png(out_path, input.width, input.height);
    Grey result = load_grey(out_path);
    EXPECT_EQ(result.width, input.width);
    EXPECT_EQ(result.height, input.height);
    if (result.pixels.size() != input.pixels.size()) return Grey{};
    EXPECT_EQ(lines[3], psnr_line(input.pixels, result.pixels)) << "PSNR disagrees with the files";
    EXPECT_EQ(lines[4], contrast_line(result.pixels)) << "Contrast disagrees with the file";
    return result;
}

std::string fixture(const std::string& name) { return kFixtures + "/" + name; }
std::string sample(const std::string& name) { return kSamples + "/" + name; }

// ---------------------------------------------------------------- usage and dispatch

TEST(Usage, NoArgumentPrintsUsageWithProgramNameAsInvoked) {
    TempDir dir;
    for (const std::string& argv0 : std::vector<std::string>{"fracenhance", "./tools/fe\\x y", kExe}) {
        SCOPED_TRACE(argv0);
        Result r = run(dir.cwd(), {}, {}, argv0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Usage: " + argv0 + " <input.png> [alpha]\n"
                         "       " + argv0 + " --bench WxH [alpha]\n"
                         "  alpha=0 or omitted -> adaptive mode\n");
    }
    EXPECT_TRUE(list_dir(dir.cwd()).empty());
}

TEST(Dispatch, OnlyExactBenchSelectsBenchmark) {
    TempDir dir;
    // Anything but the exact bytes "--bench" is an input path, even with a
    // valid size after it.
    for (const std::string& first :
         std::vector<std::string>{"--BENCH", "-bench", "--help", "--bench=64x48", "--bench ", "bench"}) {
        SCOPED_TRACE(first);
        Result r = run(dir.cwd(), {first, "8x8"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Failed to load: " + first + "\n");
    }
    Result bench = run(dir.cwd(), {"--bench", "8x8"});
    EXPECT_EQ(bench.status, 0) << describe(bench);
    EXPECT_TRUE(std::regex_match(bench.out, std::regex("8,8,2,fixed,0\\.60,[0-9]+\\.[0-9]{2}\n")))
        << describe(bench);
    EXPECT_TRUE(list_dir(dir.cwd()).empty());
}

// ---------------------------------------------------------------- file mode

TEST(FileMode, OrderArgumentSelectsMode) {
    struct Case {
        std::vector<std::string> extra;
        std::string mode_line;
    };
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
        TempDir dir;
        write_file(dir.in_cwd("cat.png"), read_file(fixture("texture_grey.png")));
        std::vector<std::string> args = {"cat.png"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = run(dir.cwd(), args);
        expect_success(r, dir, dir.in_cwd("cat.png"), {"cat.png", c.mode_line, "cat_enhanced.png"});
    }
}

TEST(FileMode, LoadedLineReportsThreadCount) {
    for (const char* threads : {"1", "3", "5"}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        Result r = run(dir.cwd(), {sample("camera.png"), "0.6"}, {{"OMP_NUM_THREADS", threads}});
        expect_success(r, dir, sample("camera.png"),
                       {sample("camera.png"), "Mode: fixed alpha=0.60", "camera_enhanced.png",
                        std::atoi(threads)});
    }
}

TEST(FileMode, ResultDoesNotDependOnThreadCount) {
    for (const auto& alpha : std::vector<std::vector<std::string>>{{}, {"0.45"}}) {
        SCOPED_TRACE(alpha.empty() ? "adaptive" : "fixed");
        std::vector<std::uint8_t> first;
        std::string first_report;
        for (const char* threads : {"1", "7"}) {
            TempDir dir;
            std::vector<std::string> args = {sample("chelsea.png")};
            args.insert(args.end(), alpha.begin(), alpha.end());
            Result r = run(dir.cwd(), args, {{"OMP_NUM_THREADS", threads}});
            Grey g = expect_success(r, dir, sample("chelsea.png"),
                                    {sample("chelsea.png"), alpha.empty() ? kAdaptiveLine : "Mode: fixed alpha=0.45",
                                     "chelsea_enhanced.png", std::atoi(threads)});
            std::vector<std::string> lines = lines_of(r.out);
            std::string report = lines.size() == 6 ? lines[3] + "\n" + lines[4] : "";
            if (first.empty()) {
                first = g.pixels;
                first_report = report;
            } else {
                EXPECT_TRUE(g.pixels == first) << "pixels differ between 1 and 7 threads";
                EXPECT_EQ(report, first_report);
            }
        }
    }
}

TEST(FileMode, OutputNamedAfterInputInWorkingDirectory) {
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
        TempDir dir;
        make_parents(dir.cwd(), input);
        write_file(dir.cwd() + "/" + input, image);
        const std::set<std::string> before = list_dir(dir.cwd());
        const std::set<std::string> root_before = list_dir(dir.root());

        Result r = run(dir.cwd(), {input, "0.5"});
        expect_success(r, dir, dir.cwd() + "/" + input, {input, "Mode: fixed alpha=0.50", output});

        std::set<std::string> added = list_dir(dir.cwd());
        for (const std::string& name : before) added.erase(name);
        EXPECT_EQ(added, std::set<std::string>{output}) << "files added to the working directory";
        EXPECT_EQ(list_dir(dir.root()), root_before) << "files added beside the working directory";
    }
}

TEST(FileMode, InputElsewhereWritesIntoWorkingDirectoryAndReplacesOldOutput) {
    TempDir dir;
    // A stale file much longer than the new PNG: it must be replaced, not
    // overwritten in place.
    write_file(dir.in_cwd("camera_enhanced.png"), std::string(1 << 20, 'j'));
    const std::set<std::string> samples_before = list_dir(kSamples);

    Result r = run(dir.cwd(), {sample("camera.png")});
    expect_success(r, dir, sample("camera.png"), {sample("camera.png"), kAdaptiveLine, "camera_enhanced.png"});

    EXPECT_EQ(list_dir(dir.cwd()), std::set<std::string>{"camera_enhanced.png"});
    EXPECT_EQ(list_dir(kSamples), samples_before) << "output written beside the input";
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
        cases.push_back({fixture(n), n.substr(0, n.rfind('.'))});
    }
    for (const Case& c : cases) {
        for (const std::string& alpha : std::vector<std::string>{"", "0.7"}) {
            SCOPED_TRACE(c.path + (alpha.empty() ? " adaptive" : " fixed " + alpha));
            if (c.path == sample("camera.png") && alpha.empty()) continue;  // run elsewhere
            TempDir dir;
            std::vector<std::string> args = {c.path};
            if (!alpha.empty()) args.push_back(alpha);
            Result r = run(dir.cwd(), args);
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
        std::map<int, std::vector<int>> rows;  // row index -> expected bytes
        int width;
        int height;
    };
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
        TempDir dir;
        write_file(dir.in_cwd(c.name), read_file(fixture(c.name)));
        std::vector<std::string> args = {c.name};
        args.insert(args.end(), c.alpha.begin(), c.alpha.end());
        Result r = run(dir.cwd(), args);
        const std::string stem = c.name.substr(0, c.name.rfind('.'));
        Grey g = expect_success(r, dir, dir.in_cwd(c.name), {c.name, c.mode_line, stem + "_enhanced.png"});
        ASSERT_EQ(g.width, c.width);
        ASSERT_EQ(g.height, c.height);
        for (const auto& [y, expected] : c.rows) {
            std::vector<int> row(g.pixels.begin() + y * g.width, g.pixels.begin() + (y + 1) * g.width);
            EXPECT_EQ(row, expected) << "row " << y;
        }
    }
    // flat.png is 200 everywhere and the result 0 everywhere.
    TempDir dir;
    Result r = run(dir.cwd(), {fixture("flat.png")});
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << describe(r);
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
    for (const auto& [alpha, mode_line] : cases) {
        SCOPED_TRACE(alpha);
        TempDir dir;
        Result r = run(dir.cwd(), {fixture("texture_grey.png"), alpha});
        expect_success(r, dir, fixture("texture_grey.png"),
                       {fixture("texture_grey.png"), mode_line, "texture_grey_enhanced.png"});
    }
}

TEST(FileMode, UnloadableInputIsReported) {
    TempDir dir;
    write_file(dir.in_cwd("x.png"), "this is not an image\n");
    write_file(dir.in_cwd("empty.png"), "");
    write_file(dir.in_cwd("cut.png"), read_file(sample("camera.png")).substr(0, 3000));
    mkdir(dir.in_cwd("folder.png").c_str(), 0755);
    const std::set<std::string> before = list_dir(dir.cwd());
    for (const std::string& path : std::vector<std::string>{"missing.png", "no such\\dir/x.png", "x.png",
                                                             "empty.png", "cut.png", "folder.png",
                                                             dir.in_cwd("missing")}) {
        SCOPED_TRACE(path);
        Result r = run(dir.cwd(), {path, "0.5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Failed to load: " + path + "\n");
    }
    EXPECT_EQ(list_dir(dir.cwd()), before);
}

TEST(FileMode, UnwritableOutputIsReportedAfterTheReport) {
    // A directory in the output's place stops the write even for root.
    for (const auto& alpha : std::vector<std::vector<std::string>>{{}, {"0.5"}}) {
        SCOPED_TRACE(alpha.empty() ? "adaptive" : "fixed");
        TempDir dir;
        write_file(dir.in_cwd("cat.png"), read_file(fixture("texture_grey.png")));
        ASSERT_EQ(mkdir(dir.in_cwd("cat_enhanced.png").c_str(), 0755), 0);
        std::vector<std::string> args = {"cat.png"};
        args.insert(args.end(), alpha.begin(), alpha.end());
        Result r = run(dir.cwd(), args, {{"OMP_NUM_THREADS", "3"}});
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.err, "Failed to write: cat_enhanced.png\n");
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 5u) << describe(r);
        EXPECT_EQ(lines[0], "Loaded: cat.png  (13 x 7)  threads=3");
        EXPECT_EQ(lines[1], alpha.empty() ? kAdaptiveLine : "Mode: fixed alpha=0.50");
        EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Elapsed: [0-9]+\.[0-9] ms)"))) << lines[2];
        EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(PSNR   : [0-9]+\.[0-9]{2} dB)"))) << lines[3];
        EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(Contrast: [0-9]+\.[0-9]{4})"))) << lines[4];
        EXPECT_TRUE(is_directory(dir.in_cwd("cat_enhanced.png")));
        EXPECT_TRUE(list_dir(dir.in_cwd("cat_enhanced.png")).empty());
    }
}

// ---------------------------------------------------------------- benchmark mode

TEST(Benchmark, MissingSizeIsReported) {
    TempDir dir;
    Result r = run(dir.cwd(), {"--bench"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--bench requires WxH\n");
}

TEST(Benchmark, BadSizeIsReportedAsTyped) {
    TempDir dir;
    for (const std::string& size : std::vector<std::string>{
             "0x10", "10x0", "10", "10X10", "abc", "-5x5", "5x-5", "64 x48", "x10", "", " ",
          // Pixel counts beyond a signed 32-bit integer.
          "65536x32768", "2147483647x2", "46341x46341"}) {
        SCOPED_TRACE("[" + size + "]");
        Result r = run(dir.cwd(), {"--bench", size, "0.5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Bad WxH: " + size + "\n");
    }
    EXPECT_TRUE(list_dir(dir.cwd()).empty());
}

TEST(Benchmark, PrintsOneLineAndWritesNothing) {
    struct Case {
        std::vector<std::string> args;  // after "--bench"
        std::string head;               // the line up to the milliseconds
    };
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
        TempDir dir;
        std::vector<std::string> args = {"--bench"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(dir.cwd(), args, {{"OMP_NUM_THREADS", "3"}});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << describe(r);
        EXPECT_TRUE(std::regex_match(r.out.substr(std::min(c.head.size(), r.out.size())),
                                     std::regex("[0-9]+\\.[0-9]{2}\n")))
            << describe(r);
        EXPECT_TRUE(list_dir(dir.cwd()).empty()) << "benchmark left files behind";
    }
}

}  // namespace
