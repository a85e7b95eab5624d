// The fracenhance command line: file mode and benchmark mode.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>
#include <string>

namespace fracenhance::cli {

// Runs the tool on argv and returns the exit status (0 complete, 1 failed).
// closed_at_start: bit fd set for each of descriptors 0, 1 and 2 that was
// closed when the tool started.
int command_line_main(int argc, char** argv, unsigned closed_at_start = 0);

// Stem of the output file: the path without its directories (after the
// last '/' or '\') and without its last extension. The caller appends
// "_enhanced.png", so the output always lands in the working directory.
std::string output_name(const std::string& path);

// The synthetic benchmark image: 16 x 16 tiles alternating between base 0
// and 128, rising by 4 per column inside a tile.
float bench_pattern(std::int32_t x, std::int32_t y);

// The width x height plane of bench_pattern, the benchmark mode's input.
Plane bench_plane(std::int32_t width, std::int32_t height);

// The order argument: atof narrowed to float, so text that is not a
// number gives 0 and a magnitude beyond float's range gives an infinity.
float parse_alpha(const char* text);

// Reads "WxH" as sscanf("%dx%d") does (white space and a sign before
// either number, a lower-case x right after the first, anything after the
// second ignored). False unless both are above 0 and W * H fits a signed
// 32-bit count; numbers too large for an int are refused, not wrapped.
bool parse_bench_size(const char* text, std::int32_t& width, std::int32_t& height);

} // namespace fracenhance::cli
