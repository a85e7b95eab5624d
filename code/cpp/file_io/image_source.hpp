// Loading an input image, from a file or standard input, at 8 or 16 bits,
// decoded in a confined child process (isolated_loader.hpp).
#pragma once

#include "file_io/load_protocol.hpp"
#include "file_io/tiff_tags.hpp"

#include <fracenhance/image.hpp>

#include <cstdint>
#include <string>

namespace fracenhance::io {

// A loaded grey image: bytes when depth is 8, words when it is 16 (the
// other plane stays empty).
struct GreyImage {
    std::int32_t width = 0, height = 0;
    int depth = 8;
    BytePlane bytes;
    WordPlane words;
    CarriedTags tags; // of a TIFF input, for a TIFF output
};

enum class LoadFailure {
    None,
    CannotOpen,
    UnknownFormat,
    Truncated,
    TooManyPixels,
    NotEnoughMemory, // the decoder ran out, or standard input would not fit
    NotAdmitted,     // the claim was refused by the caller's admission
    DecoderKilled,
    Unsupported
};

// ok, or why not. detail is a line of text for the user either way: the
// reason of a failure, or a note on a success (later pages of a TIFF left
// out); empty when there is nothing to say.
struct LoadResult {
    bool ok = false;
    LoadFailure failure = LoadFailure::None;
    std::string detail;
    // A shortage foreseen before it happened (NotEnoughMemory with
    // memory_need set): what the load needed and what was available.
    std::uint64_t memory_need = 0, memory_available = 0;
};

// Loads the image at path; "-" reads standard input to its end first (a
// terminal is refused; reading stops once the first bytes rule out every
// format, or once the copy would leave too little memory to decode it). At
// depth 8 the grey bytes are those stbi_load(path, &w, &h, &c, 1) gives
// (TIFF reduced to grey by the same rule); at depth 16 the file's full
// depth as words: 16-bit PNG, PNM and TIFF samples as they are, 8-bit
// files' samples 0..255 as they are. A multi-page TIFF gives its first
// page, and its tags that a TIFF output carries over. Nothing is kept on
// failure. admit, when given, decides on the decoder's claim before it
// decodes (load_protocol.hpp).
LoadResult load_image(const char* path, int depth, GreyImage& image, const AdmitClaim& admit = {});

// The failure a decoder child's exit status (load_protocol.hpp) stands for.
LoadFailure decoder_failure(int status);

// The user's text for a failure (empty for None).
std::string failure_text(LoadFailure failure);

} // namespace fracenhance::io
