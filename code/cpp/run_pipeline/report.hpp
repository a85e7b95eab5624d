// What the option form prints for each image: the six report lines (or the
// failure line), or one tab-separated row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fracenhance::cli {

// How the option form reports: the six lines per image, or tab-separated rows.
enum class ReportStyle { Lines, Tsv };

enum class ImageStatus { Ok, LoadFailed, NotEnoughMemory, OutOfMemory, WriteFailed, InputChanged };

// The outcome of one image. The numbers are set once the image loaded
// (width, height, threads) and once it was enhanced (ms, psnr, contrast).
struct ImageRecord {
    std::string input;
    std::string output; // "-" for standard output
    ImageStatus status = ImageStatus::Ok;
    std::int32_t width = 0, height = 0;
    int threads = 0;
    int team = 0; // the threads the image's job ran with in fact
    double ms = 0.0, psnr = 0.0, contrast = 0.0;
    std::string memory_message; // the whole "Not enough memory: ..." line
    std::string reason;         // why it failed, for --verbose; may be empty
    std::string note;           // what --verbose adds to a load (pages skipped)
};

// A piece of text for the report stream (standard output, or standard
// error when the image itself goes to standard output) or for the
// failure stream (standard error).
struct Segment {
    bool failure = false;
    std::string text;
};

// The six lines of a complete run, or the lines printed up to the failure
// and then the failure line, in the classic form's exact wording; with
// verbose a "Reason: ..." line after the failure line when the reason is
// known, and a "Note: ..." line after a load that has a note. With quiet
// only the failure lines and notes.
std::vector<Segment> line_report(const ImageRecord& record, float alpha, bool quiet, bool verbose);

// "Input changed while it was read: INPUT\n": a file read in bands that
// changed between its passes.
std::string input_changed_line(const std::string& input);

// The tsv header and one row: input, output, width, height, mode, alpha,
// milliseconds, PSNR, contrast, status and the team the image ran with,
// the numbers as in the lines; the output is empty in the row of an image
// that failed, the team in that of an image that was not enhanced.
// Tabs, line feeds and backslashes inside paths are written as \t, \n, \\.
std::string tsv_header();
std::string tsv_row(const ImageRecord& record, float alpha);

// The -v note after a run's reports: "Note: team of N threads (REASON)".
std::string team_note(int threads, const std::string& reason);

// The mode line of an enhancement with that alpha (0 is adaptive).
std::string mode_line(float alpha);

} // namespace fracenhance::cli
