// The option form of the command line: GNU-style options, any number of
// inputs. The classic forms (INPUT [alpha], --bench WxH [alpha]) apply to
// every command line that holds none of these options.
#pragma once

#include "run_pipeline/report.hpp"
#include <cstdint>
#include <string>
#include <vector>

namespace fracenhance::cli {


// What the option form's command line asks for.
struct Options {
    bool help = false;
    bool version = false;
    bool fixed = false;   // -a given
    float alpha = 0.0f;   // the fixed order; 0 means adaptive
    bool adaptive = false; // --adaptive given
    std::string output;   // -o PATH, "-" for standard output; empty when absent
    std::string output_dir; // -d DIR; empty when absent
    bool verbose = false;
    bool quiet = false;
    ReportStyle report = ReportStyle::Lines;
    int jobs = 0; // 0: the default policy
    int depth = 8;
    std::uint64_t memory_budget = 0; // --memory; 0: the default
    std::string format; // --format: "png" or "tif"; empty when absent
    std::vector<std::string> inputs; // "-" is standard input
    bool dash_is_file = false;       // "-" is the file ./- (the many-input form)
};

// True when some argument is exactly one of the options (short or long,
// "--long=VALUE" included) or "--". Never for "--bench" first, and never
// for arguments that read as numbers ("-0.5").
bool uses_option_form(int argc, char* const argv[]);

// True for text such as "-1" or "-0.5": a whole number, never an option.
bool reads_as_number(const char* text);

// True when a line without options holds several images rather than an
// image and its order: the first argument is not --bench, and the second
// names an existing regular file (after links; a dangling link does not
// count) and is not a complete number (strtod stops before its end,
// trailing white space aside). "a.jpg b.jpg" and "a.jpg 1.jpg" are
// several images; "a.jpg 0.5", "a.jpg abc" with no file abc, and files
// called 1 and 2 in "1 2" are an image and its order.
bool names_many_inputs(int argc, char* const argv[]);

// Parses argv (argv[0] is the program). False with a one-line message in
// error for an unknown option, a missing or bad value, or options that do
// not go together. --help and --version make every other check moot.
bool parse_options(int argc, char* const argv[], Options& options, std::string& error);

// The --help text, for the program name as invoked.
std::string help_text(const char* program);

} // namespace fracenhance::cli
