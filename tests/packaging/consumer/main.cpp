/*
 * Enhances one synthetic grey image with a fixed and an adaptive order, then prints both contrasts
 * and their PSNR.
 */
#include <fracenhance/adaptive_order.hpp>
#include <fracenhance/quality_measures.hpp>
#include <cstdio>

int main() {
    namespace fe = fracenhance;
    const std::int32_t width = 64, height = 48;
    fe::Plane image(fe::plane_size(width, height));  // grey values 0..255, row by row
    // i / 64 is the row, so pixel 64 gets (2368 + 11) % 256 = 75.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = float((i * 37 + i / 64 * 11) % 256);
    fe::BytePlane fixed = fe::enhance_fixed(image, width, height, 0.5f, 9);
    fe::BytePlane adaptive = fe::enhance_adaptive(image, width, height, 7, 0.3f, 0.9f, 9);
    std::printf("contrast fixed %.4f adaptive %.4f, PSNR between them %.2f dB\n",
                fe::contrast(fixed), fe::contrast(adaptive), fe::psnr(fixed, adaptive));
}
