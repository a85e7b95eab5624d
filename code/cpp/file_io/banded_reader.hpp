// Reading a large image file in bands: confined decoder children that each
// open the file themselves and send their share of the grey rows, top to
// bottom, through their own pipe, so the tool holds only the rows a band
// needs and the file can be read again for every pass.
//
// Each child opens the file by its path, takes its identity (device,
// inode, size, modification time), confines itself as the whole-image
// decoder does (one descriptor to read and seek, one pipe to write) and
// sends one record with the identity and the page's layout, then its rows.
// A pass has several children: for a tiled page each takes a range of
// tile columns of every row of tiles; for strips each takes every n-th
// strip; a large strip is read row by row by one child. The parent reads
// the rows in image order, piece by piece from whichever child holds them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fracenhance::io {

// Whether the file at path is one the banded reader takes: a regular file
// whose first bytes are a TIFF or PNG signature.
bool banded_format(const char* path);

// What identifies the file's content between passes.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    bool operator==(const FileIdentity& other) const;
};

// The first page as a probing child found it.
struct BandedLayout {
    std::int32_t width = 0, height = 0;
    std::uint32_t block_width = 0, block_height = 0;
    bool tiled = false;
    bool banded = false;     // its rows can be read in bands
    bool more_pages = false; // pages after the first are left out
    bool scanlines = false;  // one large strip, read row by row in order: by one child
    bool png = false;        // a PNG (through libpng), else a TIFF
    int sample_bytes = 1;    // 2 at depth 16
    int stored_bytes = 1;    // a decoder child's bytes per pixel of a block as stored
    FileIdentity identity;
};

// A failure of a banded read: the DecoderExit status (load_protocol.hpp)
// and reason of a child, or a file that changed between passes.
struct BandedReadError : std::runtime_error {
    int status;
    bool changed;
    BandedReadError(int status_, bool changed_, const std::string& reason)
        : std::runtime_error(reason), status(status_), changed(changed_)
    {
    }
};

// Reads the header of the file at path in a confined child at depth 8 or
// 16. A DecoderExit status; reason says why for kUnsupportedKind.
int probe_banded(const char* path, int depth, BandedLayout& layout, std::string& reason);

// One child of a pass: its pipe and the columns of each row it sends.
struct BandChild {
    pid_t pid = -1;
    int fd = -1;
    int slot = -1; // its place in the interrupt cleanup
    std::uint32_t x0 = 0, x1 = 0;
};

struct BandedPass {
    std::string path;
    int depth = 8;
    BandedLayout layout;
    std::vector<BandChild> children;
    std::int64_t next_row = 0;
};

// How many children a pass of this layout runs: up to `wanted`, no more
// than the page has independent blocks across (tiles) or down (strips);
// one for a strip read row by row.
int band_children(const BandedLayout& layout, int wanted);

// Starts a pass over the file with `children` children (band_children).
// Throws BandedReadError when a child cannot be started.
void begin_banded_pass(BandedPass& pass, int children);

// The next count rows of the pass into rows (count * width samples of
// sample_bytes). Throws BandedReadError when a child fails or sends
// anything but its rows, or the file is not the one the probe saw.
void read_banded_rows(BandedPass& pass, void* rows, std::int64_t count);

// After the last row: every child must end cleanly with nothing more sent,
// and the file must still be the one the probe saw. Throws BandedReadError.
void end_banded_pass(BandedPass& pass);

// Kills and reaps the children of a pass that stops early.
void abandon_banded_pass(BandedPass& pass);

} // namespace fracenhance::io
