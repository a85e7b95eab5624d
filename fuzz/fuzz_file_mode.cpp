// Everything file mode does after loading, on arbitrary small planes and
// orders: either enhancement in tiles, which must give the whole-image
// enhancement's bytes, also when handed on in bands with the measures of
// the whole, both measures and the PNG encoding to memory.
//
// Input layout: width byte, height byte, 4 bytes of order (a raw float, so
// NaN, infinities, denormals and negatives all occur), then grey bytes,
// repeated cyclically to fill the plane.
#include "run_pipeline/enhance_in_tiles.hpp"
#include "run_pipeline/tool_settings.hpp"
#include "file_io/png_file_writer.hpp"

#include <fracenhance/quality_measures.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace fracenhance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 7)
        return 0;
    const std::int32_t width = 1 + data[0] % 48;
    const std::int32_t height = 1 + data[1] % 48;
    float alpha = 0.0f;
    std::memcpy(&alpha, data + 2, sizeof alpha);
    const std::uint8_t* grey = data + 6;
    const std::size_t grey_size = size - 6;

    const std::size_t n = plane_size(width, height);
    Plane input(n);
    for (std::size_t i = 0; i < n; ++i)
        input[i] = static_cast<float>(grey[i % grey_size]);
    BytePlane input_bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        input_bytes[i] = static_cast<std::uint8_t>(static_cast<int>(input[i]));

    const BytePlane result = cli::enhance_in_tiles(input_bytes, width, height, alpha);
    if (result.size() != n || result != cli::enhance_for_alpha(input, width, height, alpha))
        std::abort();

    // The same result handed on in bands, with the measures of the whole.
    BytePlane rows;
    const MeasureSums sums =
        cli::enhance_in_tiles(input_bytes, width, height, alpha, [&](const std::uint8_t* band, std::int32_t count) {
            rows.insert(rows.end(), band, band + plane_size(width, count));
        });
    const double quality = psnr(input_bytes, result);
    const double spread = contrast(result);
    if (rows != result || psnr(sums, 255.0) != quality || contrast(sums) != spread)
        std::abort();

    std::string png;
    if (!io::encode_grey_png(result, width, height, png) || png.size() < 8)
        std::abort();
    return 0;
}
