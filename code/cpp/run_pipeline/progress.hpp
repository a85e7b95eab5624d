// The progress line of a run over many images, shown on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fracenhance::cli {

// "[done/total] R images/s, T s left" after elapsed_ns; the rate and the
// time left appear once an image is done.
std::string progress_line(std::size_t done, std::size_t total, std::int64_t elapsed_ns);

} // namespace fracenhance::cli
