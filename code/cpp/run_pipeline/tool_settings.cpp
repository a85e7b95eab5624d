/*
 * Routes one alpha value to the library's adaptive or fixed-order enhancement, for byte or word
 * output, with the tool's constants filled in.
 */
#include "run_pipeline/tool_settings.hpp"

#include <fracenhance/adaptive_order.hpp>
#include <fracenhance/fractional_filter.hpp>

namespace fracenhance::cli {

bool order_fits_depth(float alpha, int depth)
{
    // Tests the weights for the same kTaps that the fixed enhancement is given. Any depth other
    // than 16 is judged by the 8-bit maximum.
    return magnitudes_stay_finite(gl_weights(alpha, kTaps), depth == 16 ? 65535.0 : 255.0);
}

BytePlane enhance_for_alpha(const Plane& src, std::int32_t width, std::int32_t height, float alpha)
{
    if (alpha <= 0.0f)
        return enhance_adaptive(src, width, height, kWindow, kAlphaMin, kAlphaMax, kTaps);
    return enhance_fixed(src, width, height, alpha, kTaps);
}

WordPlane enhance_words_for_alpha(const Plane& src, std::int32_t width, std::int32_t height, float alpha)
{
    if (alpha <= 0.0f)
        return enhance_adaptive_words(src, width, height, kWindow, kAlphaMin, kAlphaMax, kTaps);
    return enhance_fixed_words(src, width, height, alpha, kTaps);
}

} // namespace fracenhance::cli
