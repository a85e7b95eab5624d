/*
 * Turns an ImageRecord into output text, either as segments marked for the report or the failure
 * stream, or as one tab-separated row. The status decides which parts appear: line_report returns
 * early for images that were never enhanced, while tsv_row leaves their fields empty. Both take
 * alpha separately and treat a value not above 0 as the adaptive mode. Nothing is printed here;
 * the caller gets strings and writes them.
 */
#include "run_pipeline/report.hpp"

#include "run_pipeline/tool_settings.hpp"

#include <cstdarg>
#include <cstdio>

namespace fracenhance::cli {

namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Formats in two passes: the first vsnprintf only measures, the second writes into a string of
// that size. Text of any length, such as a long path, therefore comes out whole.
std::string format(const char* pattern, ...)
{
    std::va_list args;
    va_start(args, pattern);
    std::va_list again;
    // The measuring call uses up args, so the writing call needs its own copy.
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    // One character more than the text, for the terminating null that vsnprintf writes; pop_back
    // drops it again. A negative size, meaning a formatting error, gives an empty string.
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), pattern, again);
    va_end(again);
    text.pop_back();
    return text;
}

const char* status_word(ImageStatus status)
{
    switch (status) {
    case ImageStatus::Ok:
        return "ok";
    case ImageStatus::LoadFailed:
        return "load-failed";
    case ImageStatus::NotEnoughMemory:
        return "not-enough-memory";
    case ImageStatus::OutOfMemory:
        return "out-of-memory";
    case ImageStatus::WriteFailed:
        return "write-failed";
    case ImageStatus::InputChanged:
        return "input-changed";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "failed";
}

// Keeps a path from breaking the row's columns or lines. The backslash is doubled so that a real
// tab, written as \t, stays distinct from a path that holds a backslash followed by a t, written
// as \\t.
std::string tsv_field(const std::string& text)
{
    std::string field;
    for (const char c : text) {
        switch (c) {
        case '\t':
            field += "\\t";
            break;
        case '\n':
            field += "\\n";
            break;
        case '\r':
            field += "\\r";
            break;
        case '\\':
            field += "\\\\";
            break;
        default:
            field += c;
        }
    }
    return field;
}

} // namespace

std::string mode_line(float alpha)
{
    if (alpha <= 0.0f)
        return format("Mode: adaptive alpha [%.1f, %.1f], window=%d\n", static_cast<double>(kAlphaMin),
                      static_cast<double>(kAlphaMax), kWindow);
    return format("Mode: fixed alpha=%.2f\n", static_cast<double>(alpha));
}

std::vector<Segment> line_report(const ImageRecord& r, float alpha, bool quiet, bool verbose)
{
    std::vector<Segment> report;
    // Puts the failure line on the failure stream whatever quiet says, with the reason after it
    // only when verbose is set and a reason is known.
    const auto failure = [&](std::string line) {
        report.push_back({true, std::move(line)});
        if (verbose && !r.reason.empty())
            report.push_back({true, "Reason: " + r.reason + "\n"});
    };
    switch (r.status) {
    case ImageStatus::LoadFailed:
        failure("Failed to load: " + r.input + "\n");
        return report;
    case ImageStatus::NotEnoughMemory:
        // Used as it stands: no line feed is added here, unlike the lines built in the other
        // cases.
        failure(r.memory_message);
        return report;
    case ImageStatus::OutOfMemory:
        failure("Out of memory: " + r.input + "\n");
        return report;
    case ImageStatus::InputChanged:
        failure(input_changed_line(r.input));
        return report;
    case ImageStatus::Ok:
    // A failed write comes after the enhancement, so its measurements are still reported before
    // the failure line.
    case ImageStatus::WriteFailed:
        break;
    }
    if (!quiet)
        report.push_back({false, format("Loaded: %s  (%d x %d)  threads=%d\n", r.input.c_str(), r.width,
                                        r.height, r.threads) +
                                     mode_line(alpha) + format("Elapsed: %.1f ms\n", r.ms) +
                                     format("PSNR   : %.2f dB\n", r.psnr) +
                                     format("Contrast: %.4f\n", r.contrast)});
    // The last branch can append to report.back() because not being quiet means the segment above
    // was pushed, and nothing has been pushed since.
    if (r.status == ImageStatus::WriteFailed)
        failure("Failed to write: " + r.output + "\n");
    else if (!quiet)
        report.back().text += "Saved : " + r.output + "\n";
    // Does not depend on quiet, and comes after a failed write too, but the early returns above
    // skip it.
    if (verbose && !r.note.empty())
        report.push_back({true, "Note: " + r.input + ": " + r.note + "\n"});
    return report;
}

std::string input_changed_line(const std::string& input)
{
    return "Input changed while it was read: " + input + "\n";
}

std::string tsv_header()
{
    return "input\toutput\twidth\theight\tmode\talpha\tms\tpsnr\tcontrast\tstatus\tteam\n";
}

// Fields without a value still get their tabs, so a row has ten tabs and eleven columns like
// tsv_header. A new column must be added in both, at the same place.
std::string tsv_row(const ImageRecord& r, float alpha)
{
    // A shortage foreseen before the size was known (standard input too
    // large to hold) has no size to show.
    const bool loaded = r.status == ImageStatus::Ok || r.status == ImageStatus::WriteFailed ||
                        (r.status == ImageStatus::NotEnoughMemory && r.width > 0) ||
                        r.status == ImageStatus::InputChanged;
    // Narrower than loaded: an image whose input changed has a size but no measurements and no
    // team.
    const bool enhanced = r.status == ImageStatus::Ok || r.status == ImageStatus::WriteFailed;
    // A failed image names no output: nothing was written there.
    const std::string written = r.status == ImageStatus::Ok ? tsv_field(r.output) : std::string();
    std::string row = tsv_field(r.input) + "\t" + written + "\t";
    row += loaded ? format("%d\t%d\t", r.width, r.height) : "\t\t";
    row += alpha <= 0.0f ? format("adaptive\t%.1f-%.1f\t", static_cast<double>(kAlphaMin),
                                  static_cast<double>(kAlphaMax))
                         : format("fixed\t%.2f\t", static_cast<double>(alpha));
    row += enhanced ? format("%.1f\t%.2f\t%.4f\t", r.ms, r.psnr, r.contrast) : "\t\t\t";
    return row + status_word(r.status) + (enhanced ? format("\t%d\n", r.team) : "\t\n");
}

std::string team_note(int threads, const std::string& reason)
{
    return format("Note: team of %d threads (%s)\n", threads, reason.c_str());
}

} // namespace fracenhance::cli
