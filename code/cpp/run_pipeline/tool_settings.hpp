// The tool's settings, in one place: the enhancement that the command line,
// the benchmark program and the fuzz targets all run.
#pragma once

#include <fracenhance/image.hpp>

#include <cstdint>

namespace fracenhance::cli {

// Weights per directional difference.
constexpr std::int32_t kTaps = 9;
// The adaptive mode's window and range of orders, named in its mode line
// "Mode: adaptive alpha [0.3, 0.9], window=7".
constexpr std::int32_t kWindow = 7;
constexpr float kAlphaMin = 0.3f;
constexpr float kAlphaMax = 0.9f;
// The order of the benchmark mode when none is given.
constexpr float kBenchAlpha = 0.6f;

// Whether the fixed order alpha gives finite magnitudes for every image of
// that depth (samples up to 255 at 8 bits, 65535 at 16): the orders the
// option form and the Python module accept. Above about 444 at 8 bits and
// 223 at 16 they overflow single precision.
bool order_fits_depth(float alpha, int depth);

// The tool's enhancement of alpha: the adaptive mode when alpha is not
// above 0, else the fixed order alpha.
BytePlane enhance_for_alpha(const Plane& src, std::int32_t width, std::int32_t height, float alpha);

// The same enhancement of a 16-bit input, stretched onto 0..65535.
WordPlane enhance_words_for_alpha(const Plane& src, std::int32_t width, std::int32_t height, float alpha);

} // namespace fracenhance::cli
