/*
 * Chooses the format an output file is written in from its name alone, and words the refusal for
 * names whose format is not written. Both draw on one table, so changing an entry's format changes
 * the choice and the list in the message together. The file itself is never opened.
 */
#include "file_io/output_format.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace fracenhance::io {

namespace {

struct Extension {
    const char* text; // lower case, with the dot
    OutputFormat format;
};

// Every image extension the tool knows of; any other is written as PNG.
constexpr Extension kExtensions[] = {
    {".png", OutputFormat::Png},          {".jpg", OutputFormat::Unsupported},
    {".jpeg", OutputFormat::Unsupported}, {".jpe", OutputFormat::Unsupported},
    {".bmp", OutputFormat::Unsupported},  {".gif", OutputFormat::Unsupported},
    {".webp", OutputFormat::Unsupported}, {".tga", OutputFormat::Unsupported},
    {".psd", OutputFormat::Unsupported},  {".hdr", OutputFormat::Unsupported},
    {".pic", OutputFormat::Unsupported},  {".pnm", OutputFormat::Unsupported},
    {".pgm", OutputFormat::Unsupported},  {".ppm", OutputFormat::Unsupported},
    {".pbm", OutputFormat::Unsupported},  {".jp2", OutputFormat::Unsupported},
    {".jxl", OutputFormat::Unsupported},  {".avif", OutputFormat::Unsupported},
    {".heic", OutputFormat::Unsupported}, {".heif", OutputFormat::Unsupported},
    {".exr", OutputFormat::Unsupported},  {".tif", OutputFormat::Tiff},
    {".tiff", OutputFormat::Tiff},
};

// The extensions of the formats that are written, for the refusal line.
std::string written_extensions()
{
    std::vector<std::string> written;
    for (const Extension& e : kExtensions)
        if (e.format != OutputFormat::Unsupported)
            written.emplace_back(e.text);
    std::string list;
    // With .png, .tif and .tiff written, in table order, this gives ".png, .tif and .tiff".
    for (std::size_t i = 0; i < written.size(); ++i)
        list += (i == 0 ? "" : i + 1 == written.size() ? " and " : ", ") + written[i];
    return list;
}

} // namespace

OutputFormat output_format(const std::string& name)
{
    // Directories are cut off first, so that the dot in "out.d/scan" is not taken for the start of
    // an extension.
    const std::size_t slash = name.find_last_of('/');
    const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::size_t dot = file.find_last_of('.');
    if (dot == std::string::npos)
        return OutputFormat::Png;
    // From the last dot on: "a.jpg.PNG" gives ".PNG", and a name ending in a dot gives ".", which
    // matches no entry and so means PNG.
    std::string extension = file.substr(dot);
    // The table is lower case; the unsigned char parameter matters because tolower is undefined
    // for negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Extension& e : kExtensions)
        if (extension == e.text)
            return e.format;
    return OutputFormat::Png;
}

std::string unsupported_format_line(const std::string& name)
{
    return "Unsupported output format: " + name + " (the tool writes " + written_extensions() + ")";
}

} // namespace fracenhance::io
