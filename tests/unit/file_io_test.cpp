// The file mode's loading and writing, in process: the PNG encoder's pixels
// against stbi_write_png's, the loader against in-process stbi_load and against fake
// decoder children, the decoder's allow-list and the file density bounds.
#include "file_io/atomic_replace.hpp"
#include "file_io/decoder_sandbox.hpp"
#include "file_io/file_density.hpp"
#include "file_io/interrupt_cleanup.hpp"
#include "file_io/isolated_loader.hpp"
#include "file_io/load_protocol.hpp"
#include "file_io/png_file_writer.hpp"
#include "file_io/sanitizer.hpp"
#include "resource_limits/resource_limits.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace fracenhance;
using namespace fracenhance::io;
using tool_test::read_file;
using tool_test::ScratchDir;
using tool_test::write_file;

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- writing

// Size, channel count and pixels as stb decodes the file.
std::string decoded_png(const fs::path& path)
{
    int width = 0, height = 0, channels = 0;
    unsigned char* data = stbi_load(path.c_str(), &width, &height, &channels, 0);
    if (!data)
        return "not a PNG";
    const std::string pixels(reinterpret_cast<const char*>(data), static_cast<std::size_t>(width * height * channels));
    stbi_image_free(data);
    return std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(channels) + ":" + pixels;
}

TEST(PngWriter, SamePixelsAsStbiWritePngAndOrdinaryPermissions)
{
    const ScratchDir dir;
    const fs::path& root = dir.root();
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
    EXPECT_EQ(decoded_png(made), decoded_png(reference));
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A replaced file keeps its mode.
    ASSERT_EQ(::chmod(made.c_str(), 0604), 0);
    ASSERT_TRUE(write_png_file(made.string(), pixels, width, height));
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0604u);

    // A symbolic link at the name is replaced itself; the file it leads to
    // is left alone.
    fs::create_symlink("made.png", root / "link.png");
    write_file(made, "old");
    ASSERT_TRUE(write_png_file((root / "link.png").string(), pixels, width, height));
    EXPECT_FALSE(fs::is_symlink(root / "link.png"));
    EXPECT_EQ(decoded_png(root / "link.png"), decoded_png(reference));
    EXPECT_EQ(read_file(made), "old");

    EXPECT_FALSE(write_png_file((root / "no-such-dir" / "x.png").string(), pixels, width, height));
    EXPECT_FALSE(write_png_file(root.string(), pixels, width, height)) << "a directory is not replaced";
}

TEST(PngWriter, TemporaryFileIsHiddenAndPrivateUntilItIsWhole)
{
    const ScratchDir dir;
    const fs::path out = dir.cwd() / "out.png";
    mode_t while_writing = 0;
    std::vector<std::string> names_while_writing;
    const mode_t old_mask = ::umask(022);
    const bool written = replace_file(out.string(), [&](int fd) {
        struct stat info {};
        ::fstat(fd, &info);
        while_writing = info.st_mode & 07777;
        names_while_writing = tool_test::names_in(dir.cwd());
        return ::write(fd, "x", 1) == 1;
    });
    ::umask(old_mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(while_writing, 0600u);
    ASSERT_EQ(names_while_writing.size(), 1u);
    EXPECT_EQ(names_while_writing[0].rfind(".fracenhance-", 0), 0u) << names_while_writing[0];
    EXPECT_EQ(names_while_writing[0].size(), 19u) << names_while_writing[0];
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// As many temporary files at once as a batch of many jobs holds: a
// terminating signal removes every one still noted, forgotten ones stay,
// and a SIGPIPE ignored from the start stays ignored.
TEST(InterruptCleanup, SignalRemovesEveryNotedFileHoweverMany)
{
    constexpr int kFiles = 300;
    const struct {
        int signal;
        bool ignored;
    } cases[] = {{SIGTERM, false}, {SIGPIPE, false}, {SIGPIPE, true}};
    for (const auto& c : cases) {
        const ScratchDir dir;
        std::vector<std::string> paths;
        for (int i = 0; i < kFiles; ++i)
            paths.push_back((dir.cwd() / (".fracenhance-" + std::to_string(i))).string());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.ignored)
                ::signal(c.signal, SIG_IGN);
            install_interrupt_cleanup();
            for (int i = 0; i < kFiles; ++i) {
                const int fd = ::open(paths[static_cast<std::size_t>(i)].c_str(), O_CREAT | O_WRONLY, 0600);
                const int slot = note_temporary_file(paths[static_cast<std::size_t>(i)].c_str());
                if (fd < 0 || slot < 0)
                    ::_exit(2);
                ::close(fd);
                // Every third one done with, in every chunk of slots.
                if (i % 3 == 0)
                    forget_temporary_file(slot);
            }
            ::raise(c.signal);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::size_t left = tool_test::names_in(dir.cwd()).size();
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(left, std::size_t{kFiles});
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << strsignal(c.signal) << " " << status;
            EXPECT_EQ(left, std::size_t{kFiles / 3}) << strsignal(c.signal);
        }
    }
}

// A caller that set up no signal handling (the Python module): a
// terminating signal during the write still removes the temporary file,
// and the default action is back once the write is done.
TEST(InterruptCleanup, WriteWithoutTheToolsHandlersStillCleansUp)
{
    for (const bool interrupted : {true, false}) {
        const ScratchDir dir;
        const std::string out = (dir.cwd() / "out.png").string();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGTERM, SIG_DFL);
            const bool written = replace_file(out, [&](int fd) {
                if (interrupted)
                    ::raise(SIGTERM);
                return ::write(fd, "x", 1) == 1;
            });
            struct sigaction after {};
            ::sigaction(SIGTERM, nullptr, &after);
            ::_exit(written && after.sa_handler == SIG_DFL ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (interrupted) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            EXPECT_EQ(tool_test::names_in(dir.cwd()), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(tool_test::names_in(dir.cwd()), std::vector<std::string>{"out.png"});
        }
    }
}

// ---------------------------------------------------------------- loading

// The regular files in dir but its README, sorted.
std::vector<fs::path> images_in(const fs::path& dir)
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
    std::vector<fs::path> files = images_in(FORMATS_DIR);
    for (const fs::path& sample : images_in(SAMPLES_DIR))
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

// A child that behaves as the test says, in place of the decoder, given
// the pipe to write and its end of the reply channel.
pid_t fake_decoder(int& read_end, int& reply_end, void (*behave)(int fd, int reply))
{
    int fds[2];
    int reply[2];
    if (::pipe(fds) != 0 || !open_reply_channel(reply))
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::close(reply[0]);
        behave(fds[1], reply[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    ::close(reply[1]);
    read_end = fds[0];
    reply_end = reply[0];
    return child;
}

const unsigned char kTwo[2] = {7, 9};

// An image record naming address, and the answer to it: true when the
// parent took the samples itself, false when it asked for them.
bool offer(int fd, int reply, std::int32_t width, std::int32_t height, const void* address)
{
    const auto where = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
    unsigned char record[16];
    std::memcpy(record, &width, 4);
    std::memcpy(record + 4, &height, 4);
    std::memcpy(record + 8, &where, 8);
    unsigned char ask = 0;
    return ::write(fd, record, sizeof record) == sizeof record && ::read(reply, &ask, 1) == 0;
}

// The two samples alone on the last bytes of a page followed by one that
// is not mapped: an address that holds one sample, not two.
const unsigned char* two_at_a_page_end()
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<unsigned char*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED || ::munmap(pages + page, page) != 0)
        ::_exit(3);
    std::memcpy(pages + page - 2, kTwo, 2);
    return pages + page - 2;
}

TEST(IsolatedLoader, ChildThatCrashesFailsOrHangsIsRefused)
{
    const struct {
        const char* what;
        void (*behave)(int fd, int reply);
        bool accepted;
    } cases[] = {
        {"clean", [](int fd, int reply) { send_claim(fd, reply, {2, 1, 0}) && send_image(fd, reply, 2, 1, kTwo, 1); }, true},
        {"crash after the claim", [](int fd, int reply) { send_claim(fd, reply, {2, 1, 0}); ::raise(SIGSEGV); }, false},
        {"crash after the image",
         [](int fd, int reply) { send_claim(fd, reply, {2, 1, 0}) && send_image(fd, reply, 2, 1, kTwo, 1); ::raise(SIGABRT); },
         false},
        {"nonzero exit",
         [](int fd, int reply) { send_claim(fd, reply, {2, 1, 0}) && send_image(fd, reply, 2, 1, kTwo, 1); ::_exit(1); }, false},
        {"image unlike its claim",
         [](int fd, int reply) { send_claim(fd, reply, {1, 2, 0}) && send_image(fd, reply, 2, 1, kTwo, 1); }, false},
        {"hangs after the claim", [](int fd, int reply) { send_claim(fd, reply, {1, 1, 0}); ::pause(); }, false},
        {"killed while its samples are offered",
         [](int fd, int reply) { send_claim(fd, reply, {2, 1, 0}) && offer(fd, -1, 2, 1, kTwo); ::raise(SIGKILL); }, false},
        {"writes samples nobody asked for",
         [](int fd, int reply) { send_claim(fd, reply, {2, 1, 0}) && offer(fd, reply, 2, 1, kTwo) && ::write(fd, kTwo, 2); },
         false},
        // An address that does not hold the whole image: the parent asks for
        // the samples through the pipe, and takes them only from there.
        {"unmapped address, then the samples",
         [](int fd, int reply) {
             send_claim(fd, reply, {2, 1, 0}) && !offer(fd, reply, 2, 1, nullptr) && ::write(fd, kTwo, 2);
         },
         true},
        {"image larger than its buffer, then the samples",
         [](int fd, int reply) {
             const unsigned char* one = two_at_a_page_end() + 1;
             send_claim(fd, reply, {2, 1, 0}) && !offer(fd, reply, 2, 1, one) && ::write(fd, kTwo, 2);
         },
         true},
        {"image larger than its buffer, then nothing",
         [](int fd, int reply) { send_claim(fd, reply, {2, 1, 0}) && offer(fd, reply, 2, 1, two_at_a_page_end() + 1); }, false},
        {"address that wraps around, then nothing",
         [](int fd, int reply) {
             send_claim(fd, reply, {2, 1, 0}) && offer(fd, reply, 2, 1, reinterpret_cast<void*>(~std::uintptr_t{0}));
         },
         false},
    };
    for (const auto& c : cases) {
        int fd = -1, reply = -1;
        const pid_t child = fake_decoder(fd, reply, c.behave);
        ASSERT_GT(child, 0);
        std::int32_t width = 0, height = 0;
        BytePlane pixels;
        EXPECT_EQ(await_grey_image(child, fd, reply, limits::monotonic_ns(), width, height, pixels), c.accepted)
            << c.what;
        if (c.accepted) {
            EXPECT_EQ(pixels, (BytePlane{7, 9})) << c.what;
        }
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << c.what << ": the child was reaped";
    }
}

TEST(IsolatedLoader, WaitForMemoryDoesNotCountAgainstTheDecodersTime)
{
    // The wall-clock bound before a claim has all but run out when the
    // claim arrives, and the answer takes longer than the two-pixel claim's
    // bound adds to it. Only a bound moved on by the wait takes the image.
    int fd = -1, reply = -1;
    const pid_t child = fake_decoder(
        fd, reply, [](int out, int answer) { send_claim(out, answer, {2, 1, 0}) && send_image(out, answer, 2, 1, kTwo, 1); });
    ASSERT_GT(child, 0);
    Receipt receipt;
    receipt.started_ns = limits::monotonic_ns() - limits::decode_wall_ns(0) + 300000000;
    const std::int64_t added_ns = limits::decode_wall_ns(2) - limits::decode_wall_ns(0);
    receipt.admit = [added_ns](const DecoderClaim&) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(added_ns + 600000000));
        return true;
    };
    std::int32_t width = 0, height = 0;
    BytePlane pixels;
    EXPECT_TRUE(receive_grey_image(fd, reply, child, receipt, width, height, pixels));
    EXPECT_EQ(pixels, (BytePlane{7, 9}));
    EXPECT_FALSE(receipt.refused);
    ::close(fd);
    ::waitpid(child, nullptr, 0);
}

TEST(IsolatedLoader, SamplesAreTakenFromTheChildsMemoryWhereTheKernelAllowsIt)
{
    // The child writes no sample to the pipe: only a copy from its memory
    // gives the parent the image.
    const unsigned char probe = 1;
    unsigned char copy = 0;
    const iovec local{&copy, 1}, remote{const_cast<unsigned char*>(&probe), 1};
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != 1)
        GTEST_SKIP() << "process_vm_readv is refused here: " << std::strerror(errno);
    int fd = -1, reply = -1;
    const pid_t child =
        fake_decoder(fd, reply, [](int out, int answer) { send_claim(out, answer, {2, 1, 0}) && offer(out, answer, 2, 1, kTwo); });
    ASSERT_GT(child, 0);
    std::int32_t width = 0, height = 0;
    BytePlane pixels;
    EXPECT_TRUE(await_grey_image(child, fd, reply, limits::monotonic_ns(), width, height, pixels));
    EXPECT_EQ(pixels, (BytePlane{7, 9}));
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

// ---------------------------------------------------------------- confinement

TEST(DecoderSandbox, AllowListForbidsOpeningFilesButKeepsThePipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int reply[2];
    ASSERT_TRUE(open_reply_channel(reply));
    ASSERT_EQ(::write(reply[0], "r", 1), 1);
    const int file = ::open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(file, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!install_decoder_syscall_filter(file, fds[1], reply[1]))
            ::_exit(3);
        char byte = 0;
        const bool reads = ::read(file, &byte, 1) == 1 && ::read(reply[1], &byte, 1) == 1;
        const bool writes_reply = ::write(reply[1], &byte, 1) == 1;
        // Memory, but no mapping of the file it reads.
        const bool maps_memory =
            ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
        const bool maps_file = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, file, 0) != MAP_FAILED;
        const bool opens = ::open("/etc/hostname", O_RDONLY) >= 0;
        const bool opened_errno = errno == EPERM;
        // A failed allocation is thrown and caught, as the decoders catch
        // theirs; glibc's futex calls for it are private ones.
        bool caught = false;
        try {
            throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
            caught = true;
        }
        int word = 0;
        const bool private_wake = ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) == 0;
#ifdef FRACENHANCE_ASAN
        // The sanitizer runtime's futex calls are all allowed.
        const bool shared_wake = false;
#else
        const bool shared_wake = ::syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0) == 0;
#endif
        const char verdict = reads && !writes_reply && maps_memory && !maps_file && !opens && opened_errno &&
                                     caught && private_wake && !shared_wake
                                 ? 'y'
                                 : 'n';
        ::_exit(::write(fds[1], &verdict, 1) == 1 ? 0 : 4);
    }
    ::close(fds[1]);
    ::close(reply[0]);
    ::close(reply[1]);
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

} // namespace
