/*
 * Moves a fixed set of tags from one TIFF to another as plain bytes. read_carried_tags_isolated
 * checks that the input is a regular TIFF file and forks a child, which limits itself, lets
 * libtiff parse the directory and sends the encoded tags through a pipe. The parent decodes them
 * strictly and gives up the whole set on any mismatch. write_carried_tags later puts the set into
 * the output's directory. kRules and fits_rule are shared by reading, decoding and writing, so a
 * tag refused at one stage is refused at the others too.
 */
#include "file_io/tiff_tags.hpp"

#include "file_io/decoder_child.hpp"
#include "file_io/decoder_sandbox.hpp"
#include "file_io/interrupt_cleanup.hpp"
#include "file_io/load_protocol.hpp"
#include "file_io/tiff_decoder.hpp"
#include "file_io/write_all.hpp"
#include "resource_limits/resource_limits.hpp"

#include <tiffio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace fracenhance::io {

namespace {

// What a carried tag must look like: its TIFF type, and the count as
// exactly one value or a multiple of a group size.
struct TagRule {
    std::uint16_t tag;
    std::uint16_t type;
    // Otherwise the count must be a multiple of this: 6 for tie points, so 12 doubles pass and 13
    // do not.
    std::uint32_t group; // 0: exactly one value
    const char* name;
};

// Keep the rows in ascending tag order. read_carried_tags emits the array tags in this order, and
// decode_carried_tags rejects a stream whose tags do not strictly rise.
constexpr TagRule kRules[] = {
    {kXResolution, TIFF_FLOAT, 0, "XResolution"},
    {kYResolution, TIFF_FLOAT, 0, "YResolution"},
    {kResolutionUnit, TIFF_SHORT, 0, "ResolutionUnit"},
    {kModelPixelScale, TIFF_DOUBLE, 1, "ModelPixelScaleTag"},
    {kModelTiepoint, TIFF_DOUBLE, 6, "ModelTiepointTag"},
    {kModelTransformation, TIFF_DOUBLE, 16, "ModelTransformationTag"},
    {kGeoKeyDirectory, TIFF_SHORT, 4, "GeoKeyDirectoryTag"},
    {kGeoDoubleParams, TIFF_DOUBLE, 1, "GeoDoubleParamsTag"},
    {kGeoAsciiParams, TIFF_ASCII, 1, "GeoAsciiParamsTag"},
};

const TagRule* rule_of(std::uint16_t tag)
{
    for (const TagRule& rule : kRules)
        if (rule.tag == tag)
            return &rule;
    return nullptr;
}

std::size_t type_size(std::uint16_t type)
{
    return static_cast<std::size_t>(TIFFDataWidth(static_cast<TIFFDataType>(type)));
}

// The 64-bit count keeps the product from wrapping for any 32-bit count. With the cap of 65536
// bytes, 8190 tie-point doubles (65520 bytes) pass, while 8196 (65568 bytes) are refused.
bool fits_rule(const TagRule& rule, std::uint16_t type, std::uint64_t count)
{
    if (type != rule.type || count == 0)
        return false;
    if (rule.group == 0 ? count != 1 : count % rule.group != 0)
        return false;
    return count * type_size(type) <= kMaxCarriedTagBytes;
}

// Copies count values out of memory that libtiff may own, so the tag outlives the TIFF handle. The
// caller must have checked type and count first, as value is read for their full product.
TiffTag make_tag(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const void* value)
{
    TiffTag made;
    made.tag = tag;
    made.type = type;
    made.count = count;
    const auto* bytes = static_cast<const unsigned char*>(value);
    made.value.assign(bytes, bytes + count * type_size(type));
    return made;
}

// A GeoTIFF tag, which libtiff reads as an anonymous field of the file's
// own type (or, where it knows the tag, as its own definition says).
bool read_array_tag(TIFF* tif, const TagRule& rule, TiffTag& out)
{
    const TIFFField* field = TIFFFindField(tif, rule.tag, TIFF_ANY);
    // Without a passed count TIFFGetField would take different arguments from the two calls below,
    // so such a field is refused.
    if (!field || !TIFFFieldPassCount(field))
        return false;
    const auto type = static_cast<std::uint16_t>(TIFFFieldDataType(field));
    std::uint64_t count = 0;
    void* data = nullptr;
    // TIFFGetField writes the count through an untyped pointer: 32 bits wide for TIFF_VARIABLE2,
    // 16 bits otherwise. The variable has to match, or the call would write past it or leave half
    // of it unset.
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
        std::uint32_t n = 0;
        if (!TIFFGetField(tif, rule.tag, &n, &data))
            return false;
        count = n;
    } else {
        std::uint16_t n = 0;
        if (!TIFFGetField(tif, rule.tag, &n, &data))
            return false;
        count = n;
    }
    if (!data || !fits_rule(rule, type, count))
        return false;
    out = make_tag(rule.tag, type, static_cast<std::uint32_t>(count), data);
    return true;
}

void append(std::string& out, const void* data, std::size_t size)
{
    out.append(static_cast<const char*>(data), size);
}

// The tags are read in the child from the file itself; libtiff's messages
// stay unwritten there.
int ignore_message(TIFF*, void*, const char*, const char*, va_list)
{
    // A nonzero result tells libtiff that the message is dealt with, so its global handlers are
    // not called either.
    return 1;
}

// The limits and the filter come before libtiff sees a byte of the file, and the child ends rather
// than parse without them. Success is reported by the exit status, and only after all the bytes
// are written.
[[noreturn]] void read_tags_in_child(int fd, int result_fd, std::uint64_t file_size, std::uint64_t memory)
{
    if (!limit_decoder(0, file_size, 1, memory, limits::mapped_address_space()))
        end_child(kCannotOpen);
    if (sandbox_built_in() && !install_decoder_syscall_filter(fd, result_fd, -1))
        end_child(kCannotOpen);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        end_child(kOutOfMemory);
    TIFFOpenOptionsSetErrorHandlerExtR(options, ignore_message, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_message, nullptr);
    // The "m" turns off libtiff's memory mapping, so the file is read through the descriptor.
    TIFF* tif = TIFFFdOpenExt(fd, "input", "rm", options);
    TIFFOpenOptionsFree(options);
    if (!tif)
        end_child(kCorruptData);
    const std::string encoded = encode_carried_tags(read_carried_tags(tif));
    end_child(write_all(result_fd, encoded.data(), encoded.size()) ? kDecoded : kCannotOpen);
}

// The most the child may send: every carried tag at its largest, with
// its record header.
constexpr std::size_t kMaxEncodedBytes = (sizeof kRules / sizeof kRules[0]) * (kMaxCarriedTagBytes + 8);

// SIGCHLD goes back to its default, and stays so for the process: were it ignored, the kernel
// would reap the child and waitpid could not fetch its status.
CarriedTags read_tags_of_open_file(int fd, std::uint64_t file_size)
{
    CarriedTags carried;
    ::signal(SIGCHLD, SIG_DFL);
    const std::uint64_t memory = limits::memory_available();
    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) != 0)
        return carried;
    // Taken before the fork, so that starting the child counts against the deadline too.
    const std::int64_t started_ns = limits::monotonic_ns();
    int slot = -1;
    // Each side closes the pipe end it does not use. If the parent kept the write end open, the
    // stream would not end when the child exits, and the read would wait for its deadline.
    const pid_t child = fork_decoder_child(
        [&] {
            ::close(result_pipe[0]);
            read_tags_in_child(fd, result_pipe[1], file_size, memory);
        },
        slot);
    ::close(result_pipe[1]);
    if (child < 0) {
        ::close(result_pipe[0]);
        return carried;
    }
    // One byte more than the largest valid stream, 9 x (65536 + 8) = 589896, so that an overlong
    // one shows as size > kMaxEncodedBytes instead of passing as complete.
    std::string received(kMaxEncodedBytes + 1, '\0');
    const std::size_t size = read_until(result_pipe[0], reinterpret_cast<unsigned char*>(received.data()),
                                        received.size(), started_ns + limits::decode_wall_ns(0));
    ::close(result_pipe[0]);
    // The stream has ended (or overrun); the child has nothing left to do.
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    forget_decoder_child(slot);
    // A child killed at the deadline has not exited by itself, so whatever it had sent is dropped.
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == kDecoded;
    if (!clean || size > kMaxEncodedBytes ||
        !decode_carried_tags(reinterpret_cast<const unsigned char*>(received.data()), size, carried))
        carried = CarriedTags();
    return carried;
}

} // namespace

CarriedTags read_carried_tags(TIFF* tif)
{
    CarriedTags carried;
    float resolution = 0.0f;
    for (const std::uint16_t tag : {kXResolution, kYResolution})
        if (TIFFGetField(tif, tag, &resolution) && std::isfinite(resolution) && resolution > 0.0f)
            carried.tags.push_back(make_tag(tag, TIFF_FLOAT, 1, &resolution));
    // The accepted units are 1 to 3: none, inch and centimetre.
    std::uint16_t unit = 0;
    if (TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) && unit >= RESUNIT_NONE && unit <= RESUNIT_CENTIMETER)
        carried.tags.push_back(make_tag(kResolutionUnit, TIFF_SHORT, 1, &unit));
    for (const TagRule& rule : kRules) {
        TiffTag tag;
        // The three single-value tags were read above; only the six array tags go through
        // read_array_tag.
        if (rule.type != TIFF_FLOAT && rule.tag != kResolutionUnit && read_array_tag(tif, rule, tag))
            carried.tags.push_back(std::move(tag));
    }
    return carried;
}

// Stops at the first tag that fails; those set before it remain in the directory.
bool write_carried_tags(TIFF* tif, const CarriedTags& carried)
{
    for (const TiffTag& tag : carried.tags) {
        const TagRule* rule = rule_of(tag.tag);
        // The size check also guards the copies below, which read whole values from the buffer.
        if (!rule || !fits_rule(*rule, tag.type, tag.count) || tag.value.size() != tag.count * type_size(tag.type))
            return false;
        int set = 0;
        if (tag.type == TIFF_FLOAT) {
            float value = 0.0f;
            std::memcpy(&value, tag.value.data(), sizeof value);
            // Variadic arguments are promoted, so a float travels as double and, below, a uint16
            // as int.
            set = TIFFSetField(tif, tag.tag, static_cast<double>(value));
        } else if (tag.tag == kResolutionUnit) {
            std::uint16_t value = 0;
            std::memcpy(&value, tag.value.data(), sizeof value);
            set = TIFFSetField(tif, tag.tag, static_cast<int>(value));
        } else {
            // libtiff has no definition of most GeoTIFF tags; give it one
            // that takes the values as they came.
            if (!TIFFFindField(tif, tag.tag, TIFF_ANY)) {
                // The name must outlive this call, since libtiff keeps the pointer; the literals
                // in kRules do.
                const TIFFFieldInfo info{tag.tag, TIFF_VARIABLE2, TIFF_VARIABLE2, static_cast<TIFFDataType>(tag.type),
                                         FIELD_CUSTOM, 1, 1, const_cast<char*>(rule->name)};
                if (TIFFMergeFieldInfo(tif, &info, 1) != 0)
                    return false;
            }
            const TIFFField* field = TIFFFindField(tif, tag.tag, TIFF_ANY);
            if (!field || TIFFFieldDataType(field) != static_cast<TIFFDataType>(tag.type) || !TIFFFieldPassCount(field))
                return false;
            // A 16-bit count cannot hold 65536, which the size cap still allows for ASCII, so such
            // a tag is refused rather than cut short.
            set = TIFFFieldWriteCount(field) == TIFF_VARIABLE2
                      ? TIFFSetField(tif, tag.tag, tag.count, tag.value.data())
                      : tag.count <= 0xffff && TIFFSetField(tif, tag.tag, static_cast<int>(tag.count), tag.value.data());
        }
        if (!set)
            return false;
    }
    return true;
}

std::string encode_carried_tags(const CarriedTags& carried)
{
    std::string out;
    for (const TiffTag& tag : carried.tags) {
        append(out, &tag.tag, sizeof tag.tag);
        append(out, &tag.type, sizeof tag.type);
        append(out, &tag.count, sizeof tag.count);
        append(out, tag.value.data(), tag.value.size());
    }
    return out;
}

bool decode_carried_tags(const unsigned char* data, std::size_t size, CarriedTags& carried)
{
    carried = CarriedTags();
    std::size_t at = 0;
    // Below every possible tag, so the first record passes the order check.
    int last_tag = -1;
    while (at < size) {
        TiffTag tag;
        // Every break leaves at short of size, which the test after the loop turns into failure.
        // An empty stream skips the loop and is valid: no tags.
        if (size - at < 8)
            break;
        std::memcpy(&tag.tag, data + at, 2);
        std::memcpy(&tag.type, data + at + 2, 2);
        std::memcpy(&tag.count, data + at + 4, 4);
        const TagRule* rule = rule_of(tag.tag);
        if (!rule || tag.tag <= last_tag || !fits_rule(*rule, tag.type, tag.count))
            break;
        const std::size_t bytes = tag.count * type_size(tag.type);
        // The header check above keeps this subtraction from wrapping. An XResolution record takes
        // 8 + 4 bytes, so the next one starts at 12.
        if (size - at - 8 < bytes)
            break;
        tag.value.assign(data + at + 8, data + at + 8 + bytes);
        at += 8 + bytes;
        last_tag = tag.tag;
        carried.tags.push_back(std::move(tag));
    }
    if (at == size)
        return true;
    carried = CarriedTags();
    return false;
}

CarriedTags read_carried_tags_isolated(const char* path, int fd)
{
    const bool own = fd < 0;
    // Only a regular file is read again. A FIFO is not even opened: that
    // would let its writer go on before the decoder reads, and lose what
    // it writes when this end closes.
    struct stat entry {};
    if (own && (::stat(path, &entry) != 0 || !S_ISREG(entry.st_mode)))
        return CarriedTags();
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the stat;
    // the fstat below then turns it away.
    if (own && (fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) < 0)
        return CarriedTags();
    CarriedTags carried;
    struct stat info {};
    unsigned char head[4] = {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::pread(fd, head, sizeof head, 0) == sizeof head &&
        is_tiff(head, sizeof head)) {
        // The child shares the descriptor's offset, and the caller's next
        // reader (libtiff reads the header where it finds the offset)
        // expects it where it was.
        const off_t offset = ::lseek(fd, 0, SEEK_CUR);
        carried = read_tags_of_open_file(fd, static_cast<std::uint64_t>(info.st_size));
        if (offset < 0 || ::lseek(fd, offset, SEEK_SET) != offset)
            carried = CarriedTags();
    }
    if (own)
        ::close(fd);
    return carried;
}

} // namespace fracenhance::io
