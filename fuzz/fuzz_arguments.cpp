// The argument rules: the benchmark size text and the order text.
//
// The size parser must agree with sscanf("%dx%d") wherever sscanf's numbers
// fit an int, and never accept a pixel count above 2^31 - 1.
#include "command_line/command_line.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool digits_fit(const std::string& text)
{
    // sscanf's overflow is undefined; compare only where every run of
    // digits is short enough to fit an int.
    std::size_t run = 0;
    for (const char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 9)
            return false;
    }
    return true;
}

} // namespace

using namespace fracenhance::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c_text = text.c_str(); // stops at the first NUL, as argv would

    std::int32_t width = -1, height = -1;
    const bool ok = parse_bench_size(c_text, width, height);
    if (ok && (width <= 0 || height <= 0 || std::int64_t{width} * height > INT32_MAX))
        std::abort();
    if (digits_fit(c_text)) {
        int w = 0, h = 0;
        std::sscanf(c_text, "%dx%d", &w, &h);
        const bool expected = w > 0 && h > 0 && std::int64_t{w} * h <= INT32_MAX;
        if (ok != expected || (ok && (w != width || h != height)))
            std::abort();
    }

    const float alpha = parse_alpha(c_text);
    const double exact = std::atof(c_text);
    if (std::isnan(exact) != std::isnan(alpha))
        std::abort();
    return 0;
}
