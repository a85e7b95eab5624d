// The weights of the order levels, laid out for the per-pixel kernels.
// Internal to the library.
#pragma once

#include "kernels/kernels.hpp"

#include <cstdint>

namespace fracenhance {

// gl_weights of every level from lowest to highest (fewer than 256 apart),
// each at the byte that names it (the level modulo 256); nine taps.
kernels::LevelTable level_weight_table(std::int32_t lowest, std::int32_t highest);

} // namespace fracenhance
