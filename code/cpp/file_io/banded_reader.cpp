/*
 * Reads a TIFF or PNG row by row through forked children, so that the parent does not decode the
 * file itself. A probe forks one child, which sends back a LayoutRecord and exits; a pass forks
 * several, checks their records against the probe's layout, then collects rows from their pipes in
 * image order. Which child owns which tile columns or strips is not sent: both ends work it out
 * from the same layout, so the two sides have to change together. A pass goes begin_banded_pass,
 * read_banded_rows until the last row, end_banded_pass; a failure on the way kills and reaps the
 * remaining children before BandedReadError is thrown. The exit status of a child is its verdict,
 * and has to agree with what it sent.
 */
#include "file_io/banded_reader.hpp"

#include "file_io/decoder_sandbox.hpp"
#include "file_io/image_source.hpp"
#include "file_io/interrupt_cleanup.hpp"
#include "file_io/load_protocol.hpp"
#include "file_io/png_rows.hpp"
#include "file_io/tiff_decoder.hpp"
#include "file_io/write_all.hpp"
#include "resource_limits/resource_limits.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace fracenhance::io {

namespace {

constexpr std::int64_t kBeforeHeaderPixels = std::int64_t{1} << 40;

constexpr std::uint32_t kRecordMagic = 0x46424e44; // "FBND"

// What every child sends first.
struct LayoutRecord {
    // The record crosses the pipe as raw bytes. That works because the child is a fork of the
    // parent, so size, padding and byte order agree at both ends.
    std::uint32_t magic = kRecordMagic;
    // The default is what band_child sends when it cannot open the file; it matches the exit
    // status used there, and probe_banded insists that the two agree.
    std::int32_t status = kCannotOpen;
    std::int32_t width = 0, height = 0;
    std::uint32_t block_width = 0, block_height = 0;
    std::uint8_t tiled = 0, banded = 0, more_pages = 0, scanlines = 0, png = 0;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::uint32_t stored_bytes = 0;
    char reason[100] = {};
};

FileIdentity identity_of(const struct stat& info)
{
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(info.st_dev);
    id.inode = static_cast<std::uint64_t>(info.st_ino);
    id.size = static_cast<std::uint64_t>(info.st_size);
    id.modified_s = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    id.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return id;
}

// Leaves without running exit handlers or flushing stdio buffers, which the fork copied from the
// parent and which would otherwise take effect twice.
[[noreturn]] void end_child(int status)
{
    ::syscall(SYS_exit_group, status);
    ::_exit(status);
}

// Closes every descriptor but a and b.
void keep_only(int a, int b)
{
    // With a = 5 and b = 3 this closes 0 to 2, then 4, then 6 and up. Without the test for lo > 0,
    // lo - 1 would wrap to the largest descriptor and the first call would close a and b too.
    const unsigned lo = static_cast<unsigned>(std::min(a, b)), hi = static_cast<unsigned>(std::max(a, b));
    if (lo > 0)
        ::close_range(0, lo - 1, 0);
    if (hi > lo + 1)
        ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0u, 0);
}

// The columns child `index` of `count` sends of each row: a range of whole
// tiles, or the full width for strips.
void child_columns(const BandedLayout& layout, int index, int count, std::uint32_t& x0, std::uint32_t& x1)
{
    const auto width = static_cast<std::uint32_t>(layout.width);
    if (!layout.tiled) {
        x0 = 0;
        x1 = width;
        return;
    }
    // The width and block_width must not be zero. A width of 1000 in tiles of 256 has 4 columns;
    // three children get tile columns 0 to 1, 1 to 2 and 2 to 4 (end excluded), that is pixels
    // 0-256, 256-512 and 512-1000. One child's end is the next one's start, so there is no gap or
    // overlap; with more children than columns, some ranges are empty.
    const std::uint64_t columns = (width - 1) / layout.block_width + 1;
    const auto first = static_cast<std::uint32_t>(columns * static_cast<std::uint64_t>(index) / count);
    const auto last = static_cast<std::uint32_t>(columns * static_cast<std::uint64_t>(index + 1) / count);
    x0 = std::min(width, first * layout.block_width);
    // The product is taken in 64 bits because the last tile may reach past the page, and past 32
    // bits, before it is cut to the width.
    x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, std::uint64_t{last} * layout.block_width));
}

BandedLayout layout_of(const LayoutRecord& record, int depth)
{
    BandedLayout layout;
    layout.width = record.width;
    layout.height = record.height;
    layout.block_width = record.block_width;
    layout.block_height = record.block_height;
    layout.tiled = record.tiled != 0;
    layout.banded = record.banded != 0;
    layout.more_pages = record.more_pages != 0;
    layout.scanlines = record.scanlines != 0;
    layout.png = record.png != 0;
    // The bound is applied before the cast, so a large number in the record cannot turn negative
    // as an int.
    layout.stored_bytes = static_cast<int>(std::min<std::uint32_t>(record.stored_bytes, 64));
    layout.sample_bytes = depth == 16 ? 2 : 1;
    layout.identity = FileIdentity{record.device, record.inode, record.size, record.modified_s, record.modified_ns};
    return layout;
}

void fill_identity(LayoutRecord& record, const FileIdentity& id)
{
    record.device = id.device;
    record.inode = id.inode;
    record.size = id.size;
    record.modified_s = id.modified_s;
    record.modified_ns = id.modified_ns;
}

// A PNG's rows, one child reading them in order (index < 0 probes), then
// its end chunk. An interlaced file is not read in bands.
[[noreturn]] void png_child(int fd, int depth, int index, int result_fd, LayoutRecord& record,
                            const FileIdentity& id)
{
    PngReader reader;
    const int status = open_png(fd, depth, reader);
    record.status = status;
    fill_identity(record, id);
    if (status == kDecoded) {
        record.width = static_cast<std::int32_t>(reader.width);
        record.height = static_cast<std::int32_t>(reader.height);
        record.block_width = reader.width;
        record.block_height = 1;
        // With banded at 0 the child ends after its record, even when it was started for a pass,
        // so a caller has to look at this flag before it begins one.
        record.banded = reader.interlaced ? 0 : 1;
        record.scanlines = 1;
        record.png = 1;
        // Bits are rounded up to whole bytes: 3 channels of 16 bits give 55 / 8 = 6, one channel
        // of 1 bit gives 8 / 8 = 1.
        record.stored_bytes = static_cast<std::uint32_t>((reader.channels * reader.bits + 7) / 8);
    }
    // The record goes out before the status is looked at, so the parent learns of a failed open
    // from the record as well as from the exit status.
    if (!write_all(result_fd, &record, sizeof record))
        end_child(kCannotOpen);
    if (status != kDecoded || index < 0 || record.banded == 0)
        end_child(status);
    const std::size_t row_bytes = std::size_t{reader.width} * (depth == 16 ? 2 : 1);
    std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[row_bytes]);
    if (!row)
        end_child(kOutOfMemory);
    for (std::uint32_t y = 0; y < reader.height; ++y) {
        const int read = read_png_rows(reader, 1, row.get(), reader.width);
        if (read != kDecoded)
            end_child(read);
        if (!write_all(result_fd, row.get(), row_bytes))
            end_child(kCannotOpen);
    }
    // The rows have been sent by now, so a bad end of the file shows in the exit status alone,
    // which end_banded_pass checks.
    end_child(finish_png(reader));
}

// Runs in the forked child and never returns. index < 0 probes: the
// record alone.
[[noreturn]] void band_child(const char* path, int depth, int index, int count, int result_fd,
                             std::uint64_t memory_available)
{
    LayoutRecord record;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // The checks use the open descriptor, not the path, so they and the identity below describe
    // the very file that will be read.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        write_all(result_fd, &record, sizeof record);
        end_child(kCannotOpen);
    }
    // The fork also copied the parent's read ends of the pipes of children started earlier.
    // O_CLOEXEC does not help, as there is no exec; while a copy stayed open, an earlier child
    // would not notice that the parent had closed its end.
    keep_only(fd, result_fd);
    const auto file_size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t mapped = limits::mapped_address_space();
    // Before the header is read, the bound of a page far larger than any
    // whole-image decode; once the child's share is known, its own.
    if (!limit_decoder(kBeforeHeaderPixels, file_size, 0, memory_available, mapped))
        end_child(kCannotOpen);
    // The filter goes in before the first byte of the file is read, and after the path has been
    // opened.
    if (sandbox_built_in() && !install_decoder_syscall_filter(fd, result_fd, -1))
        end_child(kCannotOpen);

    const FileIdentity id = identity_of(info);
    unsigned char head[8] = {};
    // png_child does not return, so what follows handles TIFF and whatever open_tiff will refuse.
    // The signature test moves the file offset, hence the seek back on both ways.
    if (read_all(fd, head, sizeof head) && is_png(head, sizeof head) && ::lseek(fd, 0, SEEK_SET) == 0)
        png_child(fd, depth, index, result_fd, record, id);
    if (::lseek(fd, 0, SEEK_SET) != 0)
        end_child(kCannotOpen);
    TiffReader reader;
    std::string reason;
    const int status = open_tiff(fd, depth, reader, reason);
    record.status = status;
    fill_identity(record, id);
    // At most 99 bytes are copied into a zeroed array of 100, so a longer reason is cut and still
    // ends in a zero.
    std::strncpy(record.reason, reason.c_str(), sizeof record.reason - 1);
    if (status == kDecoded) {
        record.width = static_cast<std::int32_t>(reader.width);
        record.height = static_cast<std::int32_t>(reader.height);
        record.block_width = reader.block_width;
        record.block_height = reader.block_height;
        record.tiled = reader.tiled ? 1 : 0;
        record.banded = reader.method != TiffMethod::Whole ? 1 : 0;
        record.more_pages = reader.more_pages ? 1 : 0;
        record.scanlines = reader.scanlines ? 1 : 0;
        // libtiff's RGBA reader adds its raster of 4 bytes a pixel.
        record.stored_bytes = (std::uint32_t{reader.bits} * reader.samples + 7) / 8 +
                              (reader.method == TiffMethod::Rgba ? 4 : 0);
    }
    if (!write_all(result_fd, &record, sizeof record))
        end_child(kCannotOpen);
    // A probe exits with the status in its record, even if more pages follow; kDecodedFirstPage
    // here would make probe_banded see a mismatch.
    if (status != kDecoded || index < 0 || record.banded == 0)
        end_child(status);

    const BandedLayout layout = layout_of(record, depth);
    std::uint32_t x0 = 0, x1 = 0;
    child_columns(layout, index, count, x0, x1);
    // The division rounds down, and the 1 makes up for it: 20000 by 10000 pixels among 4 children
    // gives 50000001. A probe has count 0 and has ended before this line.
    const std::uint64_t share = std::uint64_t{reader.width} * reader.height / static_cast<std::uint64_t>(count) + 1;
    if (!limit_decoder(static_cast<std::int64_t>(share), file_size, 0, memory_available, mapped))
        end_child(kCannotOpen);
    const std::size_t sample = depth == 16 ? 2 : 1;
    const std::size_t row_bytes = std::size_t{x1 - x0} * sample;
    // Room for one row of blocks over this child's columns; the extra byte keeps the size above
    // zero when the range is empty.
    std::unique_ptr<unsigned char[]> rows(new (std::nothrow) unsigned char[row_bytes * reader.block_height + 1]);
    if (!rows)
        end_child(kOutOfMemory);
    const std::uint32_t block_rows = tiff_block_rows(reader);
    for (std::uint32_t row = 0; row < block_rows; ++row) {
        // Strips are dealt out in turn: of 3 children, child 1 sends strips 1, 4, 7 and so on.
        // read_banded_rows picks the child with the same modulus.
        if (!layout.tiled && row % static_cast<std::uint32_t>(count) != static_cast<std::uint32_t>(index))
            continue;
        // A child without columns sends no rows, and the parent skips it by the same test.
        if (x1 <= x0)
            break;
        const int read = read_tiff_rows(reader, row, x0, x1, rows.get(), x1 - x0);
        if (read != kDecoded)
            end_child(read);
        // The last block may be short: with 1000 rows in blocks of 256, block 3 has min(256, 1000
        // - 768) = 232 rows.
        const std::size_t height = std::min(reader.block_height, reader.height - row * reader.block_height);
        if (!write_all(result_fd, rows.get(), row_bytes * height))
            end_child(kCannotOpen);
    }
    end_child(reader.more_pages ? kDecodedFirstPage : kDecoded);
}

// The child's exit status, or kDecoderKilled when it did not exit by
// itself. Waits for it.
int reap(pid_t child)
{
    int status = 0;
    // A signal handled in the parent may interrupt the wait, which is then repeated; another error
    // means there is no status to be had.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return kDecoderKilled;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kDecoderKilled;
}

// Reads `rows` pieces of piece bytes, stride bytes apart from at.
bool read_pieces(int fd, unsigned char* at, std::size_t stride, std::size_t piece, std::int64_t rows)
{
    // Pieces as wide as the stride leave no gaps, so one plain read covers them.
    if (piece == stride)
        return read_all(fd, at, piece * static_cast<std::size_t>(rows));
    // Scatters the packed bytes of the pipe straight into their places in the wider rows, up to
    // IOV_MAX rows a call. The piece must not be empty, since the progress below is found by
    // dividing by it.
    iovec pieces[IOV_MAX];
    std::int64_t done = 0;    // whole pieces read
    std::size_t partial = 0; // bytes of the next piece already read
    while (done < rows) {
        const int count = static_cast<int>(std::min<std::int64_t>(IOV_MAX, rows - done));
        for (int i = 0; i < count; ++i) {
            unsigned char* row = at + static_cast<std::size_t>(done + i) * stride;
            pieces[i] = i == 0 ? iovec{row + partial, piece - partial} : iovec{row, piece};
        }
        const ssize_t n = ::readv(fd, pieces, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A read can stop inside a piece. With pieces of 100 bytes, 30 already there and 250 new,
        // total is 280: two more pieces are whole, and the next call resumes 80 bytes into the
        // third.
        const std::size_t total = partial + static_cast<std::size_t>(n);
        done += static_cast<std::int64_t>(total / piece);
        partial = total % piece;
    }
    return true;
}

std::string failure_reason(int status)
{
    return failure_text(decoder_failure(status));
}

// The children are killed and reaped before the throw, so none outlives the pass; changed tells
// the caller that the file, not the decoding, was the trouble.
[[noreturn]] void fail_pass(BandedPass& pass, int status, bool changed, const std::string& reason)
{
    abandon_banded_pass(pass);
    throw BandedReadError(status, changed, reason);
}

// A child that stopped sending: its own exit status says why.
[[noreturn]] void fail_child(BandedPass& pass, BandChild& child)
{
    ::close(child.fd);
    // The pipe is closed before the wait, so a child still writing gets an error rather than
    // blocking for good. Setting fd and pid to -1 keeps abandon_banded_pass from closing or
    // killing them a second time.
    child.fd = -1;
    const int status = reap(child.pid);
    forget_decoder_child(child.slot);
    child.pid = -1;
    // An exit status of success contradicts a child that stopped early or sent a bad record, so it
    // is reported as a killed decoder.
    const int why = status == kDecoded || status == kDecodedFirstPage ? kDecoderKilled : status;
    fail_pass(pass, why, false, failure_reason(why));
}

// Forks a child of the pass; index < 0 probes. The child's pipe end in fd.
bool start_child(const std::string& path, int depth, int index, int count, BandChild& child)
{
    ::signal(SIGCHLD, SIG_DFL);
    // Measured once before the fork; the child uses this figure for both of its limits.
    const std::uint64_t memory = limits::memory_available();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    // A deeper pipe lets the child run ahead of the band being worked on.
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
    pid_t pid = -1;
    {
        // Held from before the fork until the child is noted, so that an interrupt cannot fall
        // where the child exists but the cleanup does not know of it.
        const InterruptsHeld held;
        // The death signal covers only a parent that dies after prctl. Comparing the parent's id
        // with the one taken before the fork catches a parent that died in between.
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            reset_interrupt_handling();
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                end_child(kCannotOpen);
            ::close(pipe_fds[0]);
            band_child(path.c_str(), depth, index, count, pipe_fds[1], memory);
        }
        if (pid > 0)
            child.slot = note_decoder_child(pid);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its write end by now; if it kept it, reading the pipe would not meet
    // the end of the data after the child exits.
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return false;
    }
    // Set only for a child that runs; after a failure pid and fd are still -1, which
    // abandon_banded_pass skips.
    child.pid = pid;
    child.fd = pipe_fds[0];
    return true;
}

// Compares what decides the split of the rows, and the identity of the file; more_pages, png and
// the byte counts are left out.
bool same_layout(const BandedLayout& a, const BandedLayout& b)
{
    return a.width == b.width && a.height == b.height && a.block_width == b.block_width &&
           a.block_height == b.block_height && a.tiled == b.tiled && a.banded == b.banded &&
           a.scanlines == b.scanlines && a.identity == b.identity;
}

bool file_unchanged(const BandedPass& pass)
{
    // Looks the path up afresh, so a file renamed over it shows as another inode, and a path that
    // is gone counts as changed.
    struct stat info {};
    return ::stat(pass.path.c_str(), &info) == 0 && identity_of(info) == pass.layout.identity;
}

const char* const kChanged = "the file changed while it was read";

} // namespace

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified_s == other.modified_s && modified_ns == other.modified_ns;
}

bool banded_format(const char* path)
{
    // Only a regular file is opened here: opening a FIFO would meet its
    // writer, which is the decoder's to meet.
    struct stat info {};
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // The path may have come to name a FIFO since the stat; O_NONBLOCK keeps the open from waiting
    // for a writer, and the fstat below repeats the check on what was opened.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    unsigned char head[8] = {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const bool known = regular && ::pread(fd, head, sizeof head, 0) == sizeof head &&
                       (is_tiff(head, sizeof head) || is_png(head, sizeof head));
    ::close(fd);
    return known;
}

int probe_banded(const char* path, int depth, BandedLayout& layout, std::string& reason)
{
    BandChild child;
    if (!start_child(path, depth, -1, 0, child))
        return kCannotOpen;
    LayoutRecord record;
    const bool received = read_all(child.fd, &record, sizeof record);
    ::close(child.fd);
    const int status = reap(child.pid);
    forget_decoder_child(child.slot);
    // Without a usable record the exit status is the only explanation, unless it claims success.
    if (!received || record.magic != kRecordMagic)
        return status == kDecoded ? kDecoderKilled : status;
    if (record.status != status)
        return kDecoderKilled;
    if (status != kDecoded) {
        record.reason[sizeof record.reason - 1] = '\0';
        reason = record.reason;
        return status;
    }
    // Later code divides by the block sizes and takes 1 from the width and height, so zero or
    // negative values are refused here.
    if (record.width <= 0 || record.height <= 0 || record.block_width == 0 || record.block_height == 0 ||
        record.block_height > static_cast<std::uint32_t>(record.height))
        return kDecoderKilled;
    layout = layout_of(record, depth);
    return kDecoded;
}

int band_children(const BandedLayout& layout, int wanted)
{
    if (layout.scanlines)
        return 1;
    // One of the two factors is 1. A tiled page 1000 wide with blocks of 256 has 4 across, so
    // wanted = 8 gives 4 children; a wanted of 0 still gives 1.
    const std::int64_t across = layout.tiled ? (layout.width - 1) / layout.block_width + 1 : 1;
    const std::int64_t down = layout.tiled ? 1 : (layout.height - 1) / layout.block_height + 1;
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>({wanted, across * down})));
}

void begin_banded_pass(BandedPass& pass, int count)
{
    pass.next_row = 0;
    // The count has to be at least 1, as read_banded_rows takes a remainder by it. The children
    // are all started before the first record is awaited, so they open the file side by side.
    pass.children.assign(static_cast<std::size_t>(count), BandChild{});
    for (int k = 0; k < count; ++k) {
        BandChild& child = pass.children[static_cast<std::size_t>(k)];
        if (!start_child(pass.path, pass.depth, k, count, child))
            fail_pass(pass, kCannotOpen, false, failure_reason(kCannotOpen));
        child_columns(pass.layout, k, count, child.x0, child.x1);
    }
    for (BandChild& child : pass.children) {
        LayoutRecord record;
        if (!read_all(child.fd, &record, sizeof record) || record.magic != kRecordMagic)
            fail_child(pass, child);
        if (record.status != kDecoded)
            fail_child(pass, child);
        // Each child opened the path on its own, so each record is compared with the probe's; a
        // difference is reported as a changed file.
        if (!same_layout(layout_of(record, pass.depth), pass.layout))
            fail_pass(pass, kCorruptData, true, kChanged);
    }
}

void read_banded_rows(BandedPass& pass, void* rows, std::int64_t count)
{
    const BandedLayout& layout = pass.layout;
    const std::size_t sample = static_cast<std::size_t>(layout.sample_bytes);
    const std::size_t stride = static_cast<std::size_t>(layout.width) * sample;
    auto* at = static_cast<unsigned char*>(rows);
    const std::int64_t block = layout.block_height;
    const std::int64_t children = static_cast<std::int64_t>(pass.children.size());
    while (count > 0) {
        const std::int64_t row = pass.next_row / block;
        // One child sends every strip when it is alone.
        const std::int64_t end = !layout.tiled && children == 1 ? layout.height : std::min<std::int64_t>((row + 1) * block, layout.height);
        // Stops at the edge of the block, because the next strip comes from another child. With
        // blocks of 64, next_row 100 and count 50, the first turn takes 28 rows up to row 128 and
        // the second takes 22.
        const std::int64_t n = std::min(count, end - pass.next_row);
        // Reached when more rows are asked for than the page has left.
        if (n <= 0)
            fail_pass(pass, kCorruptData, false, failure_reason(kCorruptData));
        if (layout.tiled) {
            // The children send their columns packed and top to bottom, so a band may end inside a
            // row of tiles; the remaining rows wait in the pipes for the next call.
            for (BandChild& child : pass.children)
                if (child.x1 > child.x0 &&
                    !read_pieces(child.fd, at + child.x0 * sample, stride, (child.x1 - child.x0) * sample, n))
                    fail_child(pass, child);
        } else {
            BandChild& child = pass.children[static_cast<std::size_t>(row % children)];
            if (!read_pieces(child.fd, at, stride, stride, n))
                fail_child(pass, child);
        }
        at += static_cast<std::size_t>(n) * stride;
        pass.next_row += n;
        count -= n;
    }
}

void end_banded_pass(BandedPass& pass)
{
    for (BandChild& child : pass.children) {
        unsigned char extra = 0;
        // Waits for the child to close its end, so the last row must have been read before; a
        // leftover byte counts as a failure.
        const bool ended = ::read(child.fd, &extra, 1) == 0;
        ::close(child.fd);
        child.fd = -1;
        // The kill comes before the wait, which could otherwise last as long as the child goes on
        // running.
        if (!ended)
            ::kill(child.pid, SIGKILL);
        const int status = reap(child.pid);
        forget_decoder_child(child.slot);
        child.pid = -1;
        if (!ended || (status != kDecoded && status != kDecodedFirstPage)) {
            const int why = ended ? status : kDecoderKilled;
            fail_pass(pass, why, false, failure_reason(why));
        }
    }
    pass.children.clear();
    // No child is left at this point, so the error is thrown directly rather than through
    // fail_pass.
    if (!file_unchanged(pass))
        throw BandedReadError(kCorruptData, true, kChanged);
}

void abandon_banded_pass(BandedPass& pass)
{
    for (BandChild& child : pass.children) {
        // These tests let it run on a pass that is partly started or partly ended; a second call
        // finds no children and does nothing.
        if (child.fd >= 0)
            ::close(child.fd);
        if (child.pid > 0) {
            ::kill(child.pid, SIGKILL);
            reap(child.pid);
            forget_decoder_child(child.slot);
        }
    }
    pass.children.clear();
}

} // namespace fracenhance::io
