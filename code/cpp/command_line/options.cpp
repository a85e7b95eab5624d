/*
 * Turns the argument list into an Options value, or into a one-line message saying why it cannot.
 * uses_option_form and names_many_inputs test the raw arguments to tell the kinds of command line
 * apart, while parse_options runs getopt_long over an edited copy of them. Small parsers check
 * single values and leave their result untouched on refusal; conflict then judges the line as a
 * whole. getopt, the form test and the error text share the two option tables, so they agree on
 * which options exist. parse_options works through getopt's global variables, so two calls must
 * not overlap.
 */
#include "command_line/options.hpp"

#include "file_io/output_format.hpp"
#include "run_pipeline/tool_settings.hpp"

#include <getopt.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace fracenhance::cli {

namespace {

// Values of the long options without a short form.
enum : int { kVersion = 256, kAdaptive, kReport, kDepth, kMemory, kFormat };

// An option with a short form returns its letter here, so both spellings reach the same case in
// parse_options. The loops in is_long_option and unknown_option stop at the null row, which must
// stay last.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"alpha", required_argument, nullptr, 'a'},
    {"adaptive", no_argument, nullptr, kAdaptive},
    {"output", required_argument, nullptr, 'o'},
    {"output-dir", required_argument, nullptr, 'd'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"report", required_argument, nullptr, kReport},
    {"jobs", required_argument, nullptr, 'j'},
    {"depth", required_argument, nullptr, kDepth},
    {"memory", required_argument, nullptr, kMemory},
    {"format", required_argument, nullptr, kFormat},
    {nullptr, 0, nullptr, 0},
};
// '-': operands come back in place, as code 1, so they keep their order and
// numbers can be told from options; ':': a missing value returns ':'.
constexpr const char* kShortOptions = "-:ha:o:d:vqj:";

// A byte count: digits, then K, M or G (powers of 1024, "KiB" and "KB"
// alike) or nothing; at least 1 byte.
bool parse_memory_size(const char* text, std::uint64_t& bytes)
{
    // strtoull alone would skip white space and take a sign, turning "-1" into a huge count.
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (errno == ERANGE)
        return false;
    int shift = 0;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case '\0': break;
    default: return false;
    }
    // For "64KiB" end steps past the K, finds "iB" and moves to the terminator. The letter may be
    // in either case, but the rest must match exactly: "64kB" passes and "64kb" does not.
    if (shift > 0) {
        ++end;
        if (std::strcmp(end, "iB") == 0 || std::strcmp(end, "B") == 0)
            end += std::strlen(end);
    }
    // Comparing with the shifted-down maximum keeps the shift below from losing high bits: with G
    // the largest number accepted is 17179869183, which is 2^34 - 1.
    if (*end != '\0' || number == 0 || number > (UINT64_MAX >> shift))
        return false;
    bytes = static_cast<std::uint64_t>(number) << shift;
    return true;
}

bool is_short_option(const char* arg)
{
    // Skipping two characters passes over the leading "-:" of the table, and a colon is ruled out
    // because those left there mark options that take a value. The test for an empty arg[1] keeps
    // a lone "-" an operand, as strchr would otherwise find the terminator. Clusters such as "-vq"
    // do not match.
    return arg[0] == '-' && arg[1] != '\0' && arg[2] == '\0' && arg[1] != ':' &&
           std::strchr(kShortOptions + 2, arg[1]) != nullptr;
}

bool is_long_option(const char* arg)
{
    // The name up to "=" must match in full: "--depth=16" compares 5 characters with "depth".
    // Abbreviations that getopt_long would accept, such as "--verb", do not count, and neither
    // does a bare "--", which uses_option_form tests itself.
    if (std::strncmp(arg, "--", 2) != 0)
        return false;
    const char* name = arg + 2;
    const std::size_t length = std::strcspn(name, "=");
    for (const option* o = kLongOptions; o->name; ++o)
        if (std::strlen(o->name) == length && std::strncmp(o->name, name, length) == 0)
            return true;
    return false;
}

// The message for what getopt refused: optopt is the unknown letter of a
// short option, else the long option was unknown, ambiguous or given a value
// it does not take, and arg is its argument.
std::string unknown_option(int letter, const char* arg)
{
    // A long option given an unwanted value leaves its own code in optopt: 'h' for "--help=x", 256
    // for "--version=x". Neither is an unknown letter, so both go on to the search by name.
    const bool known_letter = letter > 0 && letter < 256 && letter != ':' &&
                              std::strchr(kShortOptions + 2, letter) != nullptr;
    if (letter > 0 && letter < 256 && !known_letter)
        return std::string("Unknown option: -") + static_cast<char>(letter);
    const char* name = arg + 2;
    const std::size_t length = std::strcspn(name, "=");
    int matches = 0;
    for (const option* o = kLongOptions; o->name; ++o) {
        if (std::strncmp(o->name, name, length) != 0)
            continue;
        // The given name is compared as a prefix, as getopt_long does. "--help=x" ends exactly
        // where "help" ends and takes no value; "--ver" fits both version and verbose, so matches
        // reaches 2 and it is called ambiguous.
        if (o->name[length] == '\0' && o->has_arg == no_argument)
            return std::string("--") + o->name + " takes no value";
        ++matches;
    }
    return std::string(matches > 1 ? "Ambiguous option: " : "Unknown option: ") + arg;
}

// A fixed order: the whole text a number (as atof reads it, narrowed to
// float like the classic form's alpha), finite and above 0.
bool parse_fixed_alpha(const char* text, float& alpha)
{
    // strtod skips leading white space, so " 0.5" has to be refused before the call.
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text)))
        return false;
    char* end = nullptr;
    const float value = static_cast<float>(std::strtod(text, &end));
    // The checks look at the narrowed value: 1e39 is finite as a double but not as a float, and
    // 1e-50 becomes 0. Writing the comparison as a negation refuses NaN as well.
    if (*end != '\0' || !std::isfinite(value) || !(value > 0.0f))
        return false;
    alpha = value;
    return true;
}

// A count above 0 written in plain decimal digits.
bool parse_count(const char* text, int& count)
{
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The ERANGE test catches what does not fit a long, the limit what does not fit an int, so the
    // cast below keeps the value.
    if (*end != '\0' || errno == ERANGE || value < 1 || value > std::numeric_limits<int>::max())
        return false;
    count = static_cast<int>(value);
    return true;
}

// The combinations that cannot run; an empty text when they all can.
std::string conflict(const Options& o)
{
    // The first rule that fails gives the message, so the order here decides what the user reads
    // when several are broken.
    if (o.fixed && o.adaptive)
        return "--alpha and --adaptive cannot be used together";
    if (!o.output.empty() && !o.output_dir.empty())
        return "--output and --output-dir cannot be used together";
    if (o.inputs.empty())
        return "No input image (see --help)";
    if (!o.output.empty() && o.inputs.size() > 1)
        return "--output takes exactly one input; use --output-dir for several";
    if (o.format == "tif" && o.output == "-")
        return "A TIFF cannot go to standard output (its directory is written last): give --output a file";
    // Both sides ask "is it TIFF?", so x.png with tif and x.tif with png are refused. A name in an
    // unsupported format passes with png and is left to resolve_outputs.
    if (!o.format.empty() && !o.output.empty() && o.output != "-" && (io::output_format(o.output) == io::OutputFormat::Tiff) != (o.format == "tif"))
        return "--format=" + o.format + " does not match the output " + o.output;
    // Standard input has no name to build an output from, so --output-dir does not help. As
    // --output allows a single input, a "-" that gets past here is the sole input.
    for (const std::string& input : o.inputs)
        if (input == "-" && o.output.empty())
            return "Standard input (-) needs --output PATH or --output -";
    return {};
}

} // namespace

bool reads_as_number(const char* text)
{
    // Without a leading '-' getopt takes a word as an operand anyway, so just negative numbers
    // matter. What strtod reads to the end counts, "-1e3" and "-inf" included.
    if (text[0] != '-' || text[1] == '\0')
        return false;
    char* end = nullptr;
    std::strtod(text, &end);
    return end != text && *end == '\0';
}

bool names_many_inputs(int argc, char* const argv[])
{
    if (argc < 3 || std::strcmp(argv[1], "--bench") == 0)
        return false;
    struct stat entry {};
    if (::stat(argv[2], &entry) != 0 || !S_ISREG(entry.st_mode))
        return false;
    char* end = nullptr;
    std::strtod(argv[2], &end);
    // When strtod reads nothing, end stays at the start. Without this flag a file named by a
    // single space would pass for a number once the loop below skips it.
    const bool converted = end != argv[2];
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    return !(converted && *end == '\0');
}

bool uses_option_form(int argc, char* const argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--bench") == 0)
        return false;
    // Position does not matter: one match anywhere, even after the inputs, selects the option
    // form.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0 || is_short_option(argv[i]) || is_long_option(argv[i]))
            return true;
    return false;
}

bool parse_options(int argc, char* const argv[], Options& options, std::string& error)
{
    options = Options{};
    error.clear();
    // getopt would read "-0.5" as the options 0, . and 5: such arguments
    // are handed to it as plain words, and each text it returns is traced
    // back to the argument it came from.
    std::vector<std::string> words(argv, argv + argc);
    for (std::string& word : words)
        if (reads_as_number(word.c_str()))
            word = "number";
    // These pointers reach into words, which must not change size from here on. The leading '-' in
    // the short options also stops getopt from reordering args, so args[i] keeps matching argv[i].
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    // Compares addresses, not text, since several words may read "number". A value inside an
    // argument, as in "--alpha=-0.5", matches none and is returned as it is; such an argument was
    // never replaced.
    const auto original = [&](const char* text) -> const char* {
        for (int i = 0; i < argc; ++i)
            if (args[static_cast<std::size_t>(i)] == text)
                return argv[i];
        return text;
    };

    // Keeps the first message while parsing goes on, so that a later --help or --version is still
    // seen.
    const auto fail = [&](std::string message) {
        if (error.empty())
            error = std::move(message);
    };
    const char* alpha_text = "";
    optind = 0; // a full restart of getopt's own state
    // Stops getopt from printing its own messages; the refusals are worded here.
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, args.data(), kShortOptions, kLongOptions, nullptr)) != -1) {
        const char* value = optarg ? original(optarg) : nullptr;
        switch (c) {
        case 1:
            options.inputs.emplace_back(value);
            break;
        case 'h':
            options.help = true;
            break;
        case kVersion:
            options.version = true;
            break;
        case 'a':
            options.fixed = true;
            alpha_text = value;
            if (!parse_fixed_alpha(value, options.alpha))
                fail(std::string("Bad alpha: ") + value);
            break;
        case kAdaptive:
            options.adaptive = true;
            break;
        case 'o':
            options.output = value;
            if (options.output.empty())
                fail("--output needs a path");
            break;
        case 'd':
            options.output_dir = value;
            if (options.output_dir.empty())
                fail("--output-dir needs a directory");
            break;
        case 'v':
            options.verbose = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case kReport:
            if (std::strcmp(value, "tsv") == 0)
                options.report = ReportStyle::Tsv;
            else
                fail(std::string("Bad report: ") + value + " (the one format is tsv)");
            break;
        case 'j':
            if (!parse_count(value, options.jobs))
                fail(std::string("Bad jobs: ") + value);
            break;
        case kDepth:
            if (std::strcmp(value, "8") == 0)
                options.depth = 8;
            else if (std::strcmp(value, "16") == 0)
                options.depth = 16;
            else
                fail(std::string("Bad depth: ") + value + " (8 or 16)");
            break;
        case kMemory:
            if (!parse_memory_size(value, options.memory_budget))
                fail(std::string("Bad memory size: ") + value + " (bytes, or a number with K, M or G)");
            break;
        case kFormat:
            if (std::strcmp(value, "png") == 0)
                options.format = "png";
            else if (std::strcmp(value, "tif") == 0 || std::strcmp(value, "tiff") == 0)
                options.format = "tif";
            else
                fail(std::string("Bad format: ") + value + " (png or tif)");
            break;
        case ':':
            // getopt has already stepped past the option, so optind - 1 is its argument. In a
            // cluster such as "-vo" the letter at fault is in optopt.
            if (std::strncmp(argv[optind - 1], "--", 2) == 0)
                fail(std::string("Missing value for ") + argv[optind - 1]);
            else
                fail(std::string("Missing value for -") + static_cast<char>(optopt));
            break;
        default: // '?'
            fail(unknown_option(optopt, argv[optind - 1]));
            break;
        }
    }
    // What follows "--" is not returned by getopt. It is taken from argv itself, so "-0.5" there
    // is an input under its real name.
    for (int i = optind; i < argc; ++i)
        options.inputs.emplace_back(argv[i]);

    // Comes before the checks on the whole line, so "--depth=9 --help" succeeds and needs no
    // input.
    if (options.help || options.version) {
        error.clear();
        return true;
    }
    // The depth may follow the order on the line.
    if (options.fixed && error.empty() && !order_fits_depth(options.alpha, options.depth))
        fail(std::string("Bad alpha: ") + alpha_text);
    // Runs after the single values are known to be good, so a bad value is reported ahead of a bad
    // combination.
    if (error.empty())
        error = conflict(options);
    return error.empty();
}

// Accepted values and defaults are plain text here, so a change to them in parse_options or the
// tables has to be repeated by hand.
std::string help_text(const char* program)
{
    const std::string p = program;
    return "Usage: " + p + " [OPTION]... INPUT...\n"
           "       " + p + " INPUT [alpha]\n"
           "       " + p + " --bench WxH [alpha]\n"
           "Enhance grey images with a fractional-order differential filter. Each\n"
           "result is STEM_enhanced.png in the current directory unless -o or -d\n"
           "says otherwise; an INPUT of - reads the image from standard input.\n"
           "\n"
           "  -a, --alpha=A         the fixed order A, a number above 0, for every pixel\n"
           "                        (up to about 444, or 223 at --depth 16: the\n"
           "                        magnitudes of higher orders overflow single precision)\n"
           "      --adaptive        an order per pixel from its 7x7 variance (default)\n"
           "  -o, --output=PATH     the result of the one INPUT at PATH, a PNG, or a TIFF\n"
           "                        for .tif and .tiff (names such as .jpg are refused);\n"
           "                        - writes the PNG to\n"
           "                        standard output and the report to standard error;\n"
           "                        devices, pipes and /dev/fd/N are written as they are\n"
           "  -d, --output-dir=DIR  the results in DIR, made when missing\n"
           "      --depth=BITS      8 (default) or 16: keep 16-bit input and write 16-bit PNG\n"
           "      --memory=SIZE     the image data a large TIFF or PNG run holds (default 128M;\n"
           "                        K, M, G: powers of 1024)\n"
           "      --format=FMT      png (default) or tif: the results that -d and several\n"
           "                        inputs name; -o takes the format from its extension\n"
           "  -j, --jobs=N          enhance N images at once (default: one per thread when\n"
           "                        there are more images than threads, else one)\n"
           "  -v, --verbose         after a failure, one more line with the reason\n"
           "  -q, --quiet           no reports and no progress line, only failures\n"
           "      --report=tsv      one tab-separated row per image instead of the reports\n"
           "  -h, --help            this help\n"
           "      --version         version, kernel paths and decoder sandbox\n"
           "\n"
           "Without options, a second argument that is an existing file and not a number\n"
           "makes every argument an INPUT (a.jpg b.jpg c.jpg: adaptive, - the file ./-);\n"
           "otherwise it is the order alpha of the one INPUT.\n"
           "An output that would replace an input, or that cannot be written, is refused\n"
           "before any image is read.\n"
           "A path that begins with - is reachable as ./-x.png or after --.\n"
           "Exit status: 0 when every image was enhanced and written, 1 otherwise.\n";
}

} // namespace fracenhance::cli
