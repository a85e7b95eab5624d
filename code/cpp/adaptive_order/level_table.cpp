/*
 * Tabulates the filter weights by order level, so they are computed once per level, not once per
 * pixel.
 */
#include "adaptive_order/level_table.hpp"

#include <fracenhance/adaptive_order.hpp>
#include <fracenhance/fractional_filter.hpp>

namespace fracenhance {

kernels::LevelTable level_weight_table(std::int32_t lowest, std::int32_t highest)
{
    kernels::LevelTable table{};
    for (std::int32_t level = lowest; level <= highest; ++level) {
        const Weights weights = gl_weights(level_order(level), kernels::kKernelTaps);
        // The mask keeps negative levels in range too: -1 takes row 255.
        float* row = table.weights + kernels::kLevelRow * (level & 0xFF);
        // Weight 0 is not stored, so weight k sits at k - 1.
        for (std::int32_t k = 1; k < kernels::kKernelTaps; ++k)
            row[k - 1] = weights[static_cast<std::size_t>(k)];
    }
    return table;
}

} // namespace fracenhance
