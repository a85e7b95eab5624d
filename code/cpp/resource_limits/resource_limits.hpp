// Every resource rule of the tool in one place: the pixel count an image may
// have, the memory a run needs against what the machine has, and the CPU,
// wall-clock and address-space bounds of the decoder child, with the clock
// those bounds are measured on. Internal to the tool.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace fracenhance::limits {

// The pixel-count rule of every image the tool handles: both sides above 0
// and width * height at most kMaxPixels (2^31 - 1).
bool fits_pixel_count(std::int32_t width, std::int32_t height);

// What a run holds whatever its size: code, libraries, thread stacks.
constexpr std::uint64_t kRunBaseBytes = std::uint64_t{32} << 20;

// Peak bytes per pixel of a whole-image enhancement of each mode (the
// benchmark mode), all buffers it holds at once: the input plane (4), the
// enhancement's planes (fixed: the magnitude plane (4); adaptive: the
// variance plane, which later holds the magnitudes (4), and the variances
// the median search collects (under 1); a level byte per pixel (1) where the
// levels leave the span of the order range), then the result (1), plus
// slack for the allocator's rounding.
constexpr std::uint64_t kFixedPlaneBytesPerPixel = 11;
constexpr std::uint64_t kAdaptivePlaneBytesPerPixel = 13;
// What each thread of an adaptive whole-image run holds besides: its
// histogram of the median search (2^16 counts of 4 bytes) and the room for
// the values that search collects beyond the thread's share (2^14 floats),
// its two rows of column sums of the variance (4 bytes per column and
// mirrored column, window up to 15) and its row of level bytes (1 per
// column).
constexpr std::uint64_t kAdaptiveThreadBytes = (std::uint64_t{1} << 18) + (std::uint64_t{1} << 16);
constexpr std::uint64_t kAdaptiveThreadBytesPerColumn = 9;

// Estimated peak of a whole-image enhancement over that many pixels.
std::uint64_t run_memory_need(std::int64_t pixels, bool adaptive);

// What the threads of a whole-image run over rows of that width add to it.
std::uint64_t thread_memory_need(std::int32_t width, int threads, bool adaptive);

// Peak bytes per pixel of a file-mode run of each mode, which enhances in
// tiles (file_tile_size), one per thread, and hands the result on a band
// at a time: the input samples (1 byte at depth 8), with the band and the
// threads' buffers on top (file_threads_memory_need). The end-to-end tests hold the whole estimate
// against the measured peak of real runs at several thread counts; update
// these whenever the buffers change.
constexpr std::uint64_t kFixedRunBytesPerPixel = 1;
constexpr std::uint64_t kAdaptiveRunBytesPerPixel = 1;
// At 16 bits the input samples take two bytes a pixel instead of one.
constexpr std::uint64_t kWordRunExtraBytesPerPixel = 1;

// The tiles of a file-mode run: at most kTileColumns wide, whose nine rows
// of taps stay in the L1 cache, and about kTilePixels, so the halo that
// each tile reads again (eight columns each side, eight rows above and
// three below) is a small part of it, yet fifteen threads' tiles are a
// small part of a camera image. Tall enough to hold kTilePixels, at most
// the image.
constexpr std::int32_t kTileColumns = 512;
constexpr std::int32_t kTilePixels = 1 << 14;
struct TileSize {
    std::int32_t width = 0, height = 0;
};
TileSize file_tile_size(std::int32_t width, std::int32_t height);

// The PNG encoder's strips: rows of about kPngStripBytes of raw bytes each,
// filtered and deflated one per thread. png_strip_rows: the rows of each
// strip of an image of that height whose rows take row_bytes.
constexpr std::uint64_t kPngStripBytes = std::uint64_t{1} << 19;
std::int32_t png_strip_rows(std::uint64_t row_bytes, std::int32_t height);

// The rows of each band of a file-mode result, whose samples take
// sample_bytes each: whole rows of tiles, enough for a PNG strip per
// thread, so the encoder keeps the team busy on each band; at most the
// image.
std::int32_t file_band_rows(std::int32_t width, std::int32_t height, int threads, std::size_t sample_bytes);

// The peak of the threads of a file-mode run: the band of the result and
// the rows of the PNG strip still open, and the larger of two phases: the
// enhancement, each thread with its tile's samples as floats and their
// mirrored copy over the halo, the magnitudes and their stretched results
// (adaptive: the orders and their levels) and rows of scratch
// (kTileThreadBytes); or the PNG encoder, each thread with a strip's
// filtered rows and their deflated form (which rows that do not compress
// make as large) and zlib's state (kEncoderThreadBytes). In adaptive mode
// each thread's histogram of the median search (2^16 64-bit counts) comes
// before the bands, beside a tile: its room, freed, stays with the
// thread's allocator for the bands' buffers. Threads
// beyond the tiles or the strips hold nothing; what the first thread holds
// besides (kFirstThreadBytes), such as its allocator's unused room, comes
// once.
constexpr std::uint64_t kTileThreadBytes = std::uint64_t{96} << 10;
constexpr std::uint64_t kEncoderThreadBytes = std::uint64_t{384} << 10;
constexpr std::uint64_t kFirstThreadBytes = std::uint64_t{5} << 18;
std::uint64_t file_threads_memory_need(std::int32_t width, std::int32_t height, int threads, bool adaptive,
                                       int depth);

// Estimated peak of a file-mode run at depth 8 or 16.
std::uint64_t file_run_memory_need(std::int32_t width, std::int32_t height, int threads, bool adaptive,
                                   int depth = 8);

// The bytes this process may still take: the least of MemAvailable, the
// headroom of every cgroup it runs under (cgroup_headroom) and the room
// left below its address-space and data limits (rlimit_headroom). 0 when
// none of them can be read; a known figure is never below 1 byte. The base
// bytes of a run's need are counted on top of what the process already
// uses, which is the margin for what the estimate leaves out.
std::uint64_t memory_available();

// memory_available from the texts of /proc/meminfo and /proc/self/cgroup
// (nullopt: unreadable) and the cgroup mount directory: fixture values in
// tests.
std::uint64_t memory_available_from(const std::optional<std::string>& meminfo,
                                    const std::optional<std::string>& self_cgroup, const std::string& cgroup_root);

// No limit: what cgroup_headroom and rlimit_headroom give where none applies.
constexpr std::uint64_t kNoLimit = UINT64_MAX;

// The least headroom of the memory cgroups this process belongs to, given
// the text of /proc/self/cgroup and the directory where the cgroup file
// systems are mounted (/sys/fs/cgroup; a fixture tree in tests). Version 2
// (at the root or its "unified" folder): memory.max - memory.current of the
// process's own cgroup and of each ancestor. Version 1 (root/memory):
// memory.limit_in_bytes - memory.usage_in_bytes of its memory cgroup and each
// ancestor. Inactive file pages (memory.stat), which the kernel reclaims
// before it kills, count as free. kNoLimit where no limit is set or readable.
std::uint64_t cgroup_headroom(const std::string& self_cgroup, const std::string& cgroup_root);

// The room below RLIMIT_AS and RLIMIT_DATA (soft limits) left by the address
// space and the data mappings in use, from /proc/self/statm; kNoLimit when
// neither is set.
std::uint64_t rlimit_headroom();

// The address space this process has mapped now (0 when unknown).
std::uint64_t mapped_address_space();

// The team the parallel loops may use: min(requested, thread_limit,
// max(256, 8 * cpus)). More threads than the CPUs this process may run on
// never speed anything up, and a request far above them exhausts the stack
// or the thread table of the runtime. At least 1.
int thread_team_cap(int requested, int thread_limit, int cpus);

// CPUs in this process's affinity mask, at least 1.
int affinity_cpu_count();

// The least CPU quota of the cgroups this process belongs to, in CPUs,
// given the text of /proc/self/cgroup and the cgroup mount directory (a
// fixture tree in tests): version 2 cpu.max ("QUOTA PERIOD") of its cgroup
// and each ancestor, version 1 cpu.cfs_quota_us / cpu.cfs_period_us. 0 where
// no quota is set or readable.
double cgroup_cpu_quota(const std::string& self_cgroup, const std::string& cgroup_root);

// This process's cgroup CPU quota rounded up to whole CPUs, 0 for none.
int cpu_quota_count();

// The tasks running or ready to run on the whole machine at this moment,
// the caller included: the fourth field of /proc/loadavg ("RUNNING/TOTAL")
// given its text; -1 when it cannot be read.
int parse_running_tasks(const std::string& loadavg);
int running_tasks();

// True when the kernel may refuse this process new threads and processes
// soon (a low RLIMIT_NPROC of a user other than root).
bool task_count_limited();

// The threads of this process now (/proc/self/status), 1 when unknown.
int process_thread_count();

// Starts up to wanted threads that wait until all are started, then lets
// them end: how many more tasks (threads or processes) this process could
// start now, up to wanted.
int startable_tasks(int wanted);

// MemAvailable from the text of /proc/meminfo, in bytes; 0 when absent.
std::uint64_t parse_mem_available(const std::string& meminfo);

// CPU seconds the decoder may spend on an image of that many pixels, and
// the wall-clock bound the parent allows it from the fork. Both are generous
// for any real image and stop a decoder that loops for ever. The CPU
// seconds are kCpuBaseSeconds plus one per million pixels, counting no more
// pixels than a complete file of file_size bytes can hold at the densest
// packing of its format (pixels_per_byte; 0, or a file_size of 0: no bound
// from the size): 2 + ceil(min(pixels, file_size * pixels_per_byte) / 10^6).
// A claim far beyond its file, which a decoder pads out with zeros, costs
// only what its bytes could honestly describe; the slowest of the
// decoder's formats takes well under a second per million pixels.
std::int64_t decode_cpu_seconds(std::int64_t pixels, std::uint64_t file_size = 0, std::uint64_t pixels_per_byte = 0);
std::int64_t decode_wall_ns(std::int64_t pixels);

// Address space the decoder may need for an image of that many pixels, from
// a file of file_size bytes: the worst of the decoder's formats (16-bit
// four-channel input converted twice, or float HDR scanlines) stays below
// kDecodeBytesPerPixel, and compressed data is gathered in memory once more.
// Never more than the machine has available (0: unknown), so an image that
// cannot be decoded here fails its allocation instead of being killed.
constexpr std::uint64_t kDecodeBytesPerPixel = 40;
// Code, stack, the stdio buffer and the decoder's small tables.
constexpr std::uint64_t kDecodeBaseBytes = std::uint64_t{64} << 20;
std::uint64_t decode_address_space(std::int64_t pixels, std::uint64_t file_size,
                                   std::uint64_t memory_available);

// What a decoder child holds besides its image buffers in a decoder's
// claim of its peak (code pages are shared with the parent).
constexpr std::uint64_t kDecoderBaseBytes = std::uint64_t{8} << 20;

// The monotonic clock in nanoseconds: the time base of the decoder's
// wall-clock bound and of the reported elapsed times.
std::int64_t monotonic_ns();

} // namespace fracenhance::limits
