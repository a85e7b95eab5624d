// The format of an output file, told by its name: the one table of the
// extensions that name image formats.
#pragma once

#include <string>

namespace fracenhance::io {

enum class OutputFormat {
    Png,
    Tiff,
    Unsupported, // an image format that the tool does not write
};

// The format that the name asks for, by its extension, whatever its case:
// .png, no extension, or an extension that names no image format (such as
// mktemp's tmp.XXXXXX) is PNG; .tif and .tiff are TIFF; the extension of
// an image format that the tool does not write (.jpg, .webp, ...) is
// Unsupported, so that no PNG lands under a name that promises another
// format.
OutputFormat output_format(const std::string& name);

// The line that refuses an Unsupported name, such as
// "Unsupported output format: out.jpg (the tool writes .png, .tif and .tiff)".
std::string unsupported_format_line(const std::string& name);

} // namespace fracenhance::io
