// The tags of an input TIFF that its enhanced TIFF keeps: the resolution
// (so a scan or a micrograph keeps its scale) and the GeoTIFF tags (so a
// map keeps its place). They are read in a confined child, like the
// pixels, and checked again on arrival.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct tiff TIFF;

namespace fracenhance::io {

// One tag as the file holds it: its TIFF type and count, the values in
// this machine's byte order (ASCII values with their terminating NULs).
struct TiffTag {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<unsigned char> value;
};

// The carried tags in tag order; empty for every input that is not a TIFF
// or holds none of them.
struct CarriedTags {
    std::vector<TiffTag> tags;
};

// XResolution and YResolution (as FLOAT, libtiff's form of the rationals),
// ResolutionUnit (SHORT), and the GeoTIFF tags ModelPixelScale,
// ModelTiepoint, ModelTransformation, GeoKeyDirectory, GeoDoubleParams,
// GeoAsciiParams with the types their definition gives them.
constexpr std::uint16_t kXResolution = 282, kYResolution = 283, kResolutionUnit = 296;
constexpr std::uint16_t kModelPixelScale = 33550, kModelTiepoint = 33922, kModelTransformation = 34264;
constexpr std::uint16_t kGeoKeyDirectory = 34735, kGeoDoubleParams = 34736, kGeoAsciiParams = 34737;

// The most bytes of values one carried tag may hold (a thousand tie
// points); a tag beyond it (a tie-point grid of millions of points) is left
// out rather than held. All of them together stay well below a megabyte.
constexpr std::size_t kMaxCarriedTagBytes = std::size_t{1} << 16;

// The carried tags of the current directory of an open TIFF. Tags of an
// unexpected type or size are left out.
CarriedTags read_carried_tags(TIFF* tif);

// Writes them into the directory being made; false when libtiff refuses one.
bool write_carried_tags(TIFF* tif, const CarriedTags& carried);

// The wire form between the child and the tool: for each tag uint16 tag,
// uint16 type, uint32 count and the values, native byte order.
std::string encode_carried_tags(const CarriedTags& carried);
// False, with carried emptied, for anything encode_carried_tags would not
// make of read_carried_tags' result: an unknown tag, a wrong type, a size
// that does not add up, tags out of order or repeated.
bool decode_carried_tags(const unsigned char* data, std::size_t size, CarriedTags& carried);

// Reads the carried tags of the TIFF at path (or the file open on fd, when
// it is not negative) in a confined child process. Empty for a file that is
// not a TIFF, and whenever the child fails in any way: the tags are a
// courtesy, never a reason to fail a run.
CarriedTags read_carried_tags_isolated(const char* path, int fd);

} // namespace fracenhance::io
