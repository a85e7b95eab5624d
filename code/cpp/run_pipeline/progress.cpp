#include "run_pipeline/progress.hpp"

#include <cmath>
#include <cstdio>

namespace fracenhance::cli {

std::string progress_line(std::size_t done, std::size_t total, std::int64_t elapsed_ns)
{
    char line[128];
    const double seconds = static_cast<double>(elapsed_ns) / 1e9;
    if (done == 0 || seconds <= 0.0) {
        std::snprintf(line, sizeof line, "[%zu/%zu]", done, total);
        return line;
    }
    const double rate = static_cast<double>(done) / seconds;
    const double left = static_cast<double>(total - done) / rate;
    std::snprintf(line, sizeof line, "[%zu/%zu] %.1f images/s, %.0f s left", done, total, rate, std::ceil(left));
    return line;
}

} // namespace fracenhance::cli
