// Hostile files, huge sizes, exhausted memory, full disks and odd
// arguments: the binary completes or fails with one line and status 1, never
// on a signal, and never loses an existing output.
#include "end_to_end/tool_runner.hpp"
#include "resource_limits/resource_limits.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace fracenhance::limits;
using namespace tool_test;

namespace {

// Each test in a scratch directory of its own.
class Scratch : public ::testing::Test {
protected:
    ScratchDir scratch;
    const fs::path& root = scratch.root();
    const fs::path& cwd = scratch.cwd();
};

// ---------------------------------------------------------------- memory

using OutOfMemory = Scratch;

TEST_F(OutOfMemory, OneLineAndStatusOneUnderAnAddressSpaceLimit)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#endif
    // 64 Mpx: the 256 MB input plane of the benchmark fits under 512 MB,
    // its enhancement's planes (11 bytes per pixel at the least) do not.
    const struct {
        std::vector<std::string> args;
        std::string subject;
    } cases[] = {
        {{"--bench", "8000x8000"}, "8000x8000"},
        {{"--bench", "8000x8000", "0"}, "8000x8000"},
    };
    RunOptions limited;
    limited.address_space = rlim_t{512} << 20;
    for (const auto& c : cases) {
        // The memory check counts the address-space limit.
        const ToolRun run = run_tool(c.args, cwd, limited);
        EXPECT_TRUE(exited_with(run, 1)) << describe(run);
        EXPECT_EQ(run.err.rfind("Not enough memory: the run needs ", 0), 0u) << c.subject << describe(run);
        EXPECT_EQ(lines(run.err).size(), 1u) << describe(run);
    }
    EXPECT_TRUE(fs::is_empty(cwd));

    // The file mode holds the bytes, the result and a tile per thread: a
    // file of that size runs within the same limit in both modes.
    write_file(root / "big.pgm", pgm(8000, 8000));
    for (const char* alpha : {"0.5", "0"}) {
        const ToolRun run = run_tool({(root / "big.pgm").string(), alpha}, cwd, limited);
        EXPECT_TRUE(exited_with(run, 0)) << describe(run);
        EXPECT_TRUE(fs::exists(cwd / "big_enhanced.png")) << describe(run);
    }
}

using MemoryRefusal = Scratch;

TEST_F(MemoryRefusal, RunLargerThanMemAvailableIsRefusedNamingBothFigures)
{
    // The largest benchmark size in the mode that needs most memory.
    const std::int64_t pixels = std::int64_t{46340} * 46340;
    if (run_memory_need(pixels, true) <= memory_available())
        GTEST_SKIP() << "this machine could hold a 46340 x 46340 adaptive run";
    const ToolRun run = run_tool({"--bench", "46340x46340", "0"}, cwd);
    EXPECT_TRUE(exited_with(run, 1)) << describe(run);
    ASSERT_EQ(lines(run.err).size(), 1u) << describe(run);
    EXPECT_EQ(run.err.rfind("Not enough memory: the run needs ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" MiB, the system has "), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
}

using PeakMemory = Scratch;

std::string noise_pgm(int width, int height)
{
    std::string data = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::uint32_t state = 12345;
    for (std::int64_t i = 0; i < std::int64_t{width} * height; ++i) {
        state = state * 1664525u + 1013904223u;
        data.push_back(static_cast<char>(state >> 24));
    }
    return data;
}

// The estimate must cover the real peak, or a run that passes the check can
// still be killed; and it must not exceed it by much, or runs that fit are
// refused. Tolerance: the measured bytes per pixel lie within
// [estimate / 1.25, estimate].
TEST_F(PeakMemory, EstimateMatchesTheMeasuredPeakOfBothModes)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's shadow and quarantine change the peak";
#endif
    // Noise, which the PNG encoder cannot compress: its strips then take
    // the most memory.
    const int width = 4000, height = 3000;
    write_file(root / "tiny.pgm", pgm(16, 16));
    write_file(root / "big.pgm", noise_pgm(width, height));
    // At every thread count: per-thread buffers must not lift the peak above.
    for (const char* threads : {"1", "2", "4", "15"})
    for (const bool adaptive : {false, true}) {
        RunOptions team;
        team.env = {{"OMP_NUM_THREADS", threads}};
        const std::string alpha = adaptive ? "0" : "0.5";
        const ToolRun tiny = run_tool({(root / "tiny.pgm").string(), alpha}, cwd, team);
        const ToolRun big = run_tool({(root / "big.pgm").string(), alpha}, cwd, team);
        ASSERT_TRUE(exited_with(big, 0)) << describe(big);
        const double measured = static_cast<double>(big.peak_kib - tiny.peak_kib) * 1024.0 / (width * height);
        // The estimate beyond what every run holds, per pixel: the threads'
        // buffers count in it as well.
        const auto estimate =
            static_cast<double>(file_run_memory_need(width, height, std::stoi(threads), adaptive) - kRunBaseBytes) /
            (width * height);
        EXPECT_LE(measured, estimate) << (adaptive ? "adaptive, " : "fixed, ") << threads << " threads";
        EXPECT_GE(measured * 1.25, estimate) << (adaptive ? "adaptive, " : "fixed, ") << threads << " threads";
        EXPECT_LE(static_cast<double>(tiny.peak_kib) * 1024.0, static_cast<double>(kRunBaseBytes));
    }
}

// ---------------------------------------------------------------- writing

// Mounts a small tmpfs on dir for the test's lifetime.
struct SmallTmpfs {
    explicit SmallTmpfs(const fs::path& where) : dir(where)
    {
        fs::create_directory(dir);
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") == 0;
        error = mounted ? 0 : errno;
    }
    ~SmallTmpfs()
    {
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    fs::path dir;
    bool mounted = false;
    int error = 0;
};

using FullDisk = Scratch;

TEST_F(FullDisk, FailedWriteKeepsTheOldOutputAndLeavesNoTemporaryFile)
{
    SmallTmpfs disk(root / "disk");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(disk.error) << "); needs root";
    const std::string old_bytes(20000, 'o');
    write_file(disk.dir / "camera_enhanced.png", old_bytes);
    // Fill the rest of the file system.
    {
        std::ofstream filler(disk.dir / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    const std::string input = std::string(SAMPLES_DIR) + "/camera.png";
    const ToolRun run = run_tool({input, "0.5"}, disk.dir);
    EXPECT_TRUE(exited_with(run, 1)) << describe(run);
    EXPECT_EQ(run.err, "Failed to write: camera_enhanced.png\n");
    EXPECT_EQ(lines(run.out).size(), 5u) << run.out;
    EXPECT_EQ(read_file(disk.dir / "camera_enhanced.png"), old_bytes);
    EXPECT_EQ(names_in(disk.dir), (std::vector<std::string>{"camera_enhanced.png", "filler"}));

    // With room again the same run replaces the old output.
    fs::remove(disk.dir / "filler");
    const ToolRun again = run_tool({input, "0.5"}, disk.dir);
    EXPECT_TRUE(exited_with(again, 0)) << describe(again);
    EXPECT_EQ(read_file(disk.dir / "camera_enhanced.png").substr(1, 3), "PNG");
}

// ---------------------------------------------------------------- loading

using HostileFiles = Scratch;

std::string png_header_only(std::uint32_t width, std::uint32_t height)
{
    // Signature and an IHDR chunk; the CRC is not checked by the decoder.
    std::string data = "\x89PNG\r\n\x1a\n";
    data += std::string("\0\0\0\x0dIHDR", 8);
    for (const std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            data.push_back(static_cast<char>((v >> shift) & 255));
    data += std::string("\x08\x00\x00\x00\x00", 5) + std::string(4, '\0');
    return data;
}

std::string bmp_header_only(std::int32_t width, std::int32_t height)
{
    std::string data = "BM" + std::string(12, '\0');
    data[10] = 54;
    auto put32 = [&data](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8)
            data.push_back(static_cast<char>((v >> shift) & 255));
    };
    put32(40);
    put32(static_cast<std::uint32_t>(width));
    put32(static_cast<std::uint32_t>(height));
    data += std::string("\x01\x00\x18\x00", 4); // one plane, 24 bits
    for (int i = 0; i < 6; ++i)
        put32(0);
    return data;
}

TEST_F(HostileFiles, EnormousHeadersFailFastWithoutAllocating)
{
    write_file(root / "huge.png", png_header_only(50000, 50000));
    write_file(root / "wide.bmp", bmp_header_only(1 << 24, 1 << 24));
    write_file(root / "wide_tall.bmp", bmp_header_only(1 << 24, 256));
    // Within the pixel-count rule, but far more pixels than the file could
    // describe: 1.6 Gpx in 54 bytes, TGA runs of 518 and 68 Mpx in 20 and
    // 1361 bytes (which the decoder would pad with zeros).
    write_file(root / "truncated.bmp", bmp_header_only(1 << 24, 100));
    const std::string regression = REGRESSION_DIR;
    for (const std::string& path :
         {(root / "huge.png").string(), (root / "wide.bmp").string(), (root / "wide_tall.bmp").string(),
          (root / "truncated.bmp").string(), regression + "/tga_claims_518mpx_in_20_bytes.tga",
          regression + "/tga_claims_68mpx_in_1361_bytes.tga"}) {
        const std::string& name = path;
        const ToolRun run = run_tool({path}, cwd);
        EXPECT_TRUE(exited_with(run, 1)) << describe(run);
        EXPECT_EQ(run.err, "Failed to load: " + path + "\n");
        EXPECT_TRUE(run.out.empty());
        EXPECT_LT(run.peak_kib, 256 * 1024) << name;
    }
}

// 100 KB of HDR claiming 23 Mpx in run-length lines of width 8, whose
// first run count of 0 never advances: the decoder spins until its CPU
// limit, which counts the pixels 100 KB of HDR can hold (1.6 Mpx), not the
// claim. The time it takes is a benchmark figure; here only the outcome.
TEST_F(HostileFiles, DecoderThatNeverAdvancesEndsWithOneLine)
{
    const std::size_t size = 100000;
    std::string data = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(size * 256 / 8 * 9 / 10) + " +X 8\n";
    data += std::string("\x02\x02\x00\x08", 4);
    data.resize(size, '\0');
    write_file(cwd / "spin.hdr", data);
    const ToolRun run = run_tool({"-v", "-o", "out.png", "spin.hdr"}, cwd);
    EXPECT_TRUE(exited_with(run, 1)) << describe(run);
    EXPECT_EQ(run.err, "Failed to load: spin.hdr\nReason: decoder killed by its limits\n");
    EXPECT_EQ(names_in(cwd), std::vector<std::string>{"spin.hdr"});
}

TEST_F(HostileFiles, FileThatCrashesAnInProcessDecoderFailsToLoad)
{
    // A 16-bit colour PPM: the decoder reduces it to one channel as if it
    // were 8-bit, then reads twice the buffer in its 16-to-8-bit conversion.
    const int side = 1000;
    write_file(root / "rgb16.ppm", "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n65535\n" +
                                      std::string(std::size_t{side} * side * 6, '\0'));
    const std::string path = (root / "rgb16.ppm").string();
    const pid_t child = ::fork();
    if (child == 0) {
        // Without a sanitizer's handler, so that the crash shows as a signal.
        ::signal(SIGSEGV, SIG_DFL);
        ::signal(SIGBUS, SIG_DFL);
        int w = 0, h = 0, c = 0;
        ::_exit(stbi_load(path.c_str(), &w, &h, &c, 1) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSIGNALED(status))
        GTEST_SKIP() << "the in-process decoder did not crash on this machine's heap layout";

    const ToolRun run = run_tool({path}, cwd);
    EXPECT_TRUE(exited_with(run, 1)) << describe(run);
    EXPECT_EQ(run.err, "Failed to load: " + path + "\n");
    EXPECT_TRUE(run.out.empty());
}

// Every input that ever crashed the decoder, made it loop or ran slowly:
// the tool fails to load it or enhances it, and never ends on a signal.
TEST_F(HostileFiles, RegressionSetNeverEndsOnASignal)
{
    const fs::path dir = REGRESSION_DIR;
    ASSERT_GT(names_in(dir).size(), 1u);
    for (const std::string& name : names_in(dir)) {
        if (name == "README.md")
            continue;
        const fs::path file = dir / name;
        const ToolRun run = run_tool({file.string(), "0.5"}, cwd);
        ASSERT_TRUE(run.exited) << file << "\n" << describe(run);
        if (run.status != 0) {
            EXPECT_EQ(run.status, 1) << file;
            EXPECT_EQ(run.err, "Failed to load: " + file.string() + "\n") << file;
        }
    }
}

// ---------------------------------------------------------------- arguments

using OddArguments = Scratch;

TEST_F(OddArguments, PathsArePrintedAsGivenAndNamedAfterTheirStem)
{
    std::string deep = "d";
    while (deep.size() < 3950)
        deep += "/" + std::string(200, 'p');
    const struct {
        std::string path; // relative to cwd
        std::string saved;
    } cases[] = {
        {"with space.pgm", "with space_enhanced.png"},
        {"new\nline.pgm", "new\nline_enhanced.png"},
        {"-dash.pgm", "-dash_enhanced.png"},
        {"\xff\xfe\x80.pgm", "\xff\xfe\x80_enhanced.png"},
        {deep + "/long.pgm", "long_enhanced.png"},
    };
    const std::string image = pgm(9, 7);
    for (const auto& c : cases) {
        fs::create_directories((cwd / c.path).parent_path());
        write_file(cwd / c.path, image);
        const ToolRun run = run_tool({c.path, "0.5"}, cwd);
        EXPECT_TRUE(exited_with(run, 0)) << describe(run);
        EXPECT_EQ(run.out.rfind("Loaded: " + c.path + "  (9 x 7)  threads=", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("Saved : " + c.saved + "\n"), std::string::npos) << run.out;
        EXPECT_TRUE(fs::exists(cwd / c.saved)) << c.saved;
    }
    EXPECT_GE(cases[4].path.size(), 4000u);

    // Paths that name nothing loadable: the message repeats them exactly.
    for (const std::string& path :
         {std::string(), std::string(4000, 'n'), std::string("-"), std::string("no such\n\xff")}) {
        const ToolRun run = run_tool({path}, cwd);
        EXPECT_TRUE(exited_with(run, 1)) << describe(run);
        EXPECT_EQ(run.err, "Failed to load: " + path + "\n");
    }
}

TEST_F(OddArguments, AlphaTextFollowsAtofAndTheModeRule)
{
    write_file(root / "in.pgm", pgm(12, 10));
    const std::string input = (root / "in.pgm").string();
    const struct {
        const char* alpha;
        const char* mode_line;
        const char* bench_fields;
    } cases[] = {
        {"1e-45", "Mode: fixed alpha=0.00", "fixed,0.00,"},
        {"-0", "Mode: adaptive alpha [0.3, 0.9], window=7", "adaptive,-0.00,"},
        {"0x1p-2", "Mode: fixed alpha=0.25", "fixed,0.25,"},
        {"nan", "Mode: fixed alpha=nan", "fixed,nan,"},
        {"inf", "Mode: fixed alpha=inf", "fixed,inf,"},
        {"1e39", "Mode: fixed alpha=inf", "fixed,inf,"},
        {"-1e39", "Mode: adaptive alpha [0.3, 0.9], window=7", "adaptive,0.00,"},
    };
    for (const auto& c : cases) {
        const ToolRun run = run_tool({input, c.alpha}, cwd);
        EXPECT_TRUE(exited_with(run, 0)) << c.alpha << "\n" << describe(run);
        const std::vector<std::string> out = lines(run.out);
        ASSERT_EQ(out.size(), 6u) << c.alpha << "\n" << run.out;
        EXPECT_EQ(out[1], c.mode_line) << c.alpha;

        const ToolRun bench = run_tool({"--bench", "20x9", c.alpha}, cwd);
        EXPECT_TRUE(exited_with(bench, 0)) << c.alpha << "\n" << describe(bench);
        EXPECT_NE(bench.out.find(c.bench_fields), std::string::npos) << c.alpha << ": " << bench.out;
    }
}

} // namespace
