// Hostile files, huge sizes, exhausted memory, full disks and odd
// arguments: the binary completes or fails with one line and status 1, never
// on a signal, and never loses an existing output.
#include "file_io/decoder_sandbox.hpp"
#include "file_io/file_density.hpp"
#include "file_io/isolated_loader.hpp"
#include "file_io/load_protocol.hpp"
#include "resource_limits/resource_limits.hpp"
#include "file_io/png_file_writer.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

using namespace fracenhance;
using namespace fracenhance::io;
using namespace fracenhance::limits;

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    bool exited = false;
    int status = -1; // exit status, or the signal when !exited
    std::string out, err;
    long peak_kib = 0; // largest resident set of the tool and its children
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the tool with args in cwd, optionally under an address-space limit.
ToolRun run_tool(const std::vector<std::string>& args, const fs::path& cwd,
             std::optional<rlim_t> address_space = std::nullopt)
{
    const fs::path out_file = cwd / ".." / (cwd.filename().string() + ".out");
    const fs::path err_file = cwd / ".." / (cwd.filename().string() + ".err");
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        if (address_space) {
            const rlimit limit{*address_space, *address_space};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(126);
        }
        std::vector<char*> argv{const_cast<char*>(FRACENHANCE_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(FRACENHANCE_EXE, argv.data());
        ::_exit(127);
    }
    ToolRun run;
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    run.peak_kib = usage.ru_maxrss;
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return run;
}

std::string describe(const ToolRun& run)
{
    std::ostringstream s;
    s << (run.exited ? "exit " : "signal ") << run.status << "\nstdout:\n" << run.out << "stderr:\n" << run.err;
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

std::string pgm(int width, int height)
{
    std::string data = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            data.push_back(static_cast<char>(((x * 7) ^ (y * 3)) & 255));
    return data;
}

// A scratch directory with a working directory inside it, removed at the end.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/fracenhance-reliability-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        cwd = root / "cwd";
        fs::create_directory(cwd);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root, cwd;
};

// ---------------------------------------------------------------- memory

using OutOfMemory = Scratch;

TEST_F(OutOfMemory, OneLineAndStatusOneUnderAnAddressSpaceLimit)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#endif
    // 64 Mpx: the 256 MB input plane fits under 512 MB, the enhancement's
    // planes (12 bytes per pixel at the least) do not.
    write_file(root / "big.pgm", pgm(8000, 8000));
    const std::string image = (root / "big.pgm").string();
    const struct {
        std::vector<std::string> args;
        std::string subject;
    } cases[] = {
        {{"--bench", "8000x8000"}, "8000x8000"},
        {{"--bench", "8000x8000", "0"}, "8000x8000"},
        {{image, "0.5"}, image},
        {{image}, image},
    };
    for (const auto& c : cases) {
        const ToolRun run = run_tool(c.args, cwd, rlim_t{512} << 20);
        EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
        EXPECT_EQ(run.err, "Out of memory: " + c.subject + "\n") << describe(run);
    }
    EXPECT_TRUE(fs::is_empty(cwd));
}

TEST(MemoryBudget, ReadsMemAvailableOnlyAsAWholeKey)
{
    EXPECT_EQ(parse_mem_available("MemTotal:       100 kB\nMemFree:  5 kB\nMemAvailable:   2048 kB\n"),
              std::uint64_t{2048} << 10);
    EXPECT_EQ(parse_mem_available("MemAvailable: 7 kB"), std::uint64_t{7} << 10);
    EXPECT_EQ(parse_mem_available("XMemAvailable: 7 kB\n"), 0u);
    EXPECT_EQ(parse_mem_available("MemAvailable: lots\n"), 0u);
    EXPECT_EQ(parse_mem_available(""), 0u);
    EXPECT_GT(memory_available(), 0u) << "this machine has /proc/meminfo";
}

using MemoryRefusal = Scratch;

TEST_F(MemoryRefusal, RunLargerThanMemAvailableIsRefusedNamingBothFigures)
{
    // The largest benchmark size in the mode that needs most memory.
    const std::int64_t pixels = std::int64_t{46340} * 46340;
    if (run_memory_need(pixels, true) <= memory_available())
        GTEST_SKIP() << "this machine could hold a 46340 x 46340 adaptive run";
    const ToolRun run = run_tool({"--bench", "46340x46340", "0"}, cwd);
    EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
    ASSERT_EQ(lines(run.err).size(), 1u) << describe(run);
    EXPECT_EQ(run.err.rfind("Not enough memory: the run needs ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" MiB, the system has "), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
}

using PeakMemory = Scratch;

// The estimate must cover the real peak, or a run that passes the check can
// still be killed; and it must not exceed it by much, or runs that fit are
// refused. Tolerance: the measured bytes per pixel lie within
// [estimate / 1.25, estimate].
TEST_F(PeakMemory, EstimateMatchesTheMeasuredPeakOfBothModes)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's shadow and quarantine change the peak";
#endif
    const int width = 2000, height = 1500;
    write_file(root / "tiny.pgm", pgm(16, 16));
    write_file(root / "big.pgm", pgm(width, height));
    for (const bool adaptive : {false, true}) {
        const std::string alpha = adaptive ? "0" : "0.5";
        const ToolRun tiny = run_tool({(root / "tiny.pgm").string(), alpha}, cwd);
        const ToolRun big = run_tool({(root / "big.pgm").string(), alpha}, cwd);
        ASSERT_EQ(big.status, 0) << describe(big);
        const double measured = static_cast<double>(big.peak_kib - tiny.peak_kib) * 1024.0 / (width * height);
        const auto estimate = static_cast<double>(adaptive ? kAdaptiveRunBytesPerPixel : kFixedRunBytesPerPixel);
        EXPECT_LE(measured, estimate) << (adaptive ? "adaptive" : "fixed");
        EXPECT_GE(measured * 1.25, estimate) << (adaptive ? "adaptive" : "fixed");
        EXPECT_LE(static_cast<double>(tiny.peak_kib) * 1024.0, static_cast<double>(kRunBaseBytes));
    }
}

// ---------------------------------------------------------------- writing

using PngWriter = Scratch;

TEST_F(PngWriter, SameBytesAsStbiWritePngAndOrdinaryPermissions)
{
    const std::int32_t width = 37, height = 11;
    BytePlane pixels(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 13 % 251);
    const fs::path reference = root / "reference.png";
    ASSERT_NE(stbi_write_png(reference.c_str(), width, height, 1, pixels.data(), width), 0);

    const mode_t old_mask = ::umask(027);
    const fs::path made = root / "made.png";
    const bool written = write_png_file(made.string(), pixels, width, height);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(read_file(made), read_file(reference));
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A replaced file keeps its mode.
    ASSERT_EQ(::chmod(made.c_str(), 0604), 0);
    ASSERT_TRUE(write_png_file(made.string(), pixels, width, height));
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0604u);

    // Through a symbolic link the file it leads to is replaced, as fopen would.
    fs::create_symlink("made.png", root / "link.png");
    write_file(made, "old");
    ASSERT_TRUE(write_png_file((root / "link.png").string(), pixels, width, height));
    EXPECT_TRUE(fs::is_symlink(root / "link.png"));
    EXPECT_EQ(read_file(made), read_file(reference));

    EXPECT_FALSE(write_png_file((root / "no-such-dir" / "x.png").string(), pixels, width, height));
    EXPECT_FALSE(write_png_file(root.string(), pixels, width, height)) << "a directory is not replaced";
}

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
    EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
    EXPECT_EQ(run.err, "Failed to write: camera_enhanced.png\n");
    EXPECT_EQ(lines(run.out).size(), 5u) << run.out;
    EXPECT_EQ(read_file(disk.dir / "camera_enhanced.png"), old_bytes);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(disk.dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"camera_enhanced.png", "filler"}));

    // With room again the same run replaces the old output.
    fs::remove(disk.dir / "filler");
    const ToolRun again = run_tool({input, "0.5"}, disk.dir);
    EXPECT_EQ(again.status, 0) << describe(again);
    EXPECT_EQ(read_file(disk.dir / "camera_enhanced.png").substr(1, 3), "PNG");
}

// ---------------------------------------------------------------- loading

std::vector<fs::path> files_in(const fs::path& dir)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != "README.md")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(IsolatedLoader, SameResultAsInProcessStbiLoadForEveryFormat)
{
    std::vector<fs::path> files = files_in(FORMATS_DIR);
    for (const fs::path& sample : files_in(SAMPLES_DIR))
        files.push_back(sample);
    files.push_back(fs::path(SAMPLES_DIR) / "missing.png");
    files.push_back(fs::path(SAMPLES_DIR) / "README.md"); // not an image
    ASSERT_GE(files.size(), 20u);
    for (const fs::path& file : files) {
        int w = 0, h = 0, c = 0;
        unsigned char* expected = stbi_load(file.c_str(), &w, &h, &c, 1);
        std::int32_t width = 0, height = 0;
        BytePlane pixels;
        const bool loaded = load_grey_image(file.c_str(), width, height, pixels);
        EXPECT_EQ(loaded, expected != nullptr) << file;
        if (loaded && expected) {
            EXPECT_EQ(width, w) << file;
            EXPECT_EQ(height, h) << file;
            EXPECT_TRUE(pixels.size() == static_cast<std::size_t>(w * h) &&
                        std::memcmp(pixels.data(), expected, pixels.size()) == 0)
                << file;
        }
        stbi_image_free(expected);
    }
}

// A child that behaves as the test says, in place of the decoder.
pid_t fake_decoder(int& read_end, void (*behave)(int fd))
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        behave(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    read_end = fds[0];
    return child;
}

TEST(IsolatedLoader, ChildThatCrashesFailsOrHangsIsRefused)
{
    static const unsigned char two[2] = {7, 9};
    const struct {
        const char* what;
        void (*behave)(int fd);
        bool accepted;
    } cases[] = {
        {"clean", [](int fd) { send_claim(fd, 2, 1) && send_image(fd, 2, 1, two); }, true},
        {"crash after the claim", [](int fd) { send_claim(fd, 2, 1); ::raise(SIGSEGV); }, false},
        {"crash after the image", [](int fd) { send_claim(fd, 2, 1) && send_image(fd, 2, 1, two); ::raise(SIGABRT); }, false},
        {"nonzero exit", [](int fd) { send_claim(fd, 2, 1) && send_image(fd, 2, 1, two); ::_exit(1); }, false},
        {"image unlike its claim", [](int fd) { send_claim(fd, 1, 2) && send_image(fd, 2, 1, two); }, false},
        {"hangs after the claim", [](int fd) { send_claim(fd, 1, 1); ::pause(); }, false},
    };
    for (const auto& c : cases) {
        int fd = -1;
        const pid_t child = fake_decoder(fd, c.behave);
        ASSERT_GT(child, 0);
        std::int32_t width = 0, height = 0;
        BytePlane pixels;
        EXPECT_EQ(await_grey_image(child, fd, monotonic_ns(), width, height, pixels), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(pixels, (BytePlane{7, 9}));
        }
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << c.what << ": the child was reaped";
    }
}

TEST(DecoderSandbox, AllowListForbidsOpeningFilesButKeepsThePipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int file = ::open("/proc/self/stat", O_RDONLY);
    ASSERT_GE(file, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!install_decoder_syscall_filter(file, fds[1]))
            ::_exit(3);
        char byte = 0;
        const bool reads = ::read(file, &byte, 1) == 1;
        const bool opens = ::open("/etc/hostname", O_RDONLY) >= 0;
        const bool opened_errno = errno == EPERM;
        const char verdict = reads && !opens && opened_errno ? 'y' : 'n';
        ::_exit(::write(fds[1], &verdict, 1) == 1 ? 0 : 4);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char verdict = 0;
    const bool got = ::read(fds[0], &verdict, 1) == 1;
    ::close(fds[0]);
    ::close(file);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "seccomp is not available (kernel or build without libseccomp)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(got && verdict == 'y');
}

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
        EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
        EXPECT_EQ(run.err, "Failed to load: " + path + "\n");
        EXPECT_TRUE(run.out.empty());
        EXPECT_LT(run.peak_kib, 256 * 1024) << name;
    }
}

TEST(IsolatedLoader, DenselyCompressedImageStillLoads)
{
    // 64 Mpx of one-bit black in 8 KB: deflate's best, near the densest
    // packing any format reaches, must not be taken for a truncated file.
    const std::string path = std::string(RELIABILITY_FIXTURES_DIR) + "/black_8192_1bit.png";
    std::int32_t width = 0, height = 0;
    BytePlane pixels;
    ASSERT_TRUE(load_grey_image(path.c_str(), width, height, pixels));
    EXPECT_EQ(width, 8192);
    EXPECT_EQ(height, 8192);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), std::int64_t{8192} * 8192);
    const unsigned char png_head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::uint64_t packing = densest_packing(png_head, sizeof png_head);
    EXPECT_TRUE(claim_fits_file(std::int64_t{8192} * 8192, 8229, packing));
    EXPECT_FALSE(claim_fits_file(std::int64_t{8192} * 8192, 8229 / 8, packing));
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
    EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
    EXPECT_EQ(run.err, "Failed to load: " + path + "\n");
    EXPECT_TRUE(run.out.empty());
}

// Every input that ever crashed the decoder, made it loop or ran slowly:
// the tool fails to load it or enhances it, and never ends on a signal.
TEST_F(HostileFiles, RegressionSetNeverEndsOnASignal)
{
    const std::vector<fs::path> files = files_in(REGRESSION_DIR);
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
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
        EXPECT_TRUE(run.exited && run.status == 0) << describe(run);
        EXPECT_EQ(run.out.rfind("Loaded: " + c.path + "  (9 x 7)  threads=", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("Saved : " + c.saved + "\n"), std::string::npos) << run.out;
        EXPECT_TRUE(fs::exists(cwd / c.saved)) << c.saved;
    }
    EXPECT_GE(cases[4].path.size(), 4000u);

    // Paths that name nothing loadable: the message repeats them exactly.
    for (const std::string& path : {std::string(), std::string(4000, 'n'), std::string("-"),
                                    std::string("--help"), std::string("no such\n\xff")}) {
        const ToolRun run = run_tool({path}, cwd);
        EXPECT_TRUE(run.exited && run.status == 1) << describe(run);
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
        EXPECT_TRUE(run.exited && run.status == 0) << c.alpha << "\n" << describe(run);
        const std::vector<std::string> out = lines(run.out);
        ASSERT_EQ(out.size(), 6u) << c.alpha << "\n" << run.out;
        EXPECT_EQ(out[1], c.mode_line) << c.alpha;

        const ToolRun bench = run_tool({"--bench", "20x9", c.alpha}, cwd);
        EXPECT_TRUE(bench.exited && bench.status == 0) << c.alpha << "\n" << describe(bench);
        EXPECT_NE(bench.out.find(c.bench_fields), std::string::npos) << c.alpha << ": " << bench.out;
    }
}

} // namespace
