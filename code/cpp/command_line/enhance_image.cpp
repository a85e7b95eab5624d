#include "command_line/enhance_image.hpp"

#include "command_line/tool_settings.hpp"
#include "file_io/png_file_writer.hpp"
#include "resource_limits/resource_limits.hpp"

#include <fracenhance/quality_measures.hpp>

#include <omp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace fracenhance::cli {

namespace {

// Holds a reservation of the memory gate for the life of the image's buffers.
struct Reservation {
    MemoryGate& gate;
    std::uint64_t bytes;
    ~Reservation() { release(gate, bytes); }
};

bool write_result(const std::string& output, const BytePlane& result, std::int32_t width, std::int32_t height)
{
    if (output == "-")
        return io::write_png_stream(STDOUT_FILENO, result, width, height);
    return io::write_png_file(output, result, width, height);
}

void run(const ImageTask& task, float alpha, MemoryGate& gate, LoaderProcess* loader, ImageRecord& r)
{
    LoadedImage loaded;
    if (!(loader ? load_through(*loader, task.input, loaded) : load_input(task.input, loaded))) {
        r.status = ImageStatus::LoadFailed;
        r.reason = loaded.reason;
        return;
    }
    r.width = loaded.width;
    r.height = loaded.height;
    BytePlane pixels = std::move(loaded.pixels);
    const bool adaptive = alpha <= 0.0f;
    const std::uint64_t need = limits::run_memory_need(std::int64_t{r.width} * r.height, adaptive) +
                               limits::thread_memory_need(r.width, omp_get_max_threads(), adaptive);
    if (!admit(gate, need, r.memory_message)) {
        r.status = ImageStatus::NotEnoughMemory;
        return;
    }
    const Reservation held{gate, need};

    const std::size_t n = plane_size(r.width, r.height);
    Plane input(n);
    for (std::size_t i = 0; i < n; ++i)
        input[i] = static_cast<float>(pixels[i]);
    const BytePlane input_bytes = std::move(pixels);
    r.threads = omp_get_max_threads();

    const std::int64_t t0 = limits::monotonic_ns();
    const BytePlane result = enhance_for_alpha(input, r.width, r.height, alpha);
    const std::int64_t t1 = limits::monotonic_ns();
    r.ms = static_cast<double>(t1 - t0) / 1000000.0;
    r.psnr = psnr(input_bytes, result);
    r.contrast = contrast(result);

    if (!write_result(task.output, result, r.width, r.height)) {
        r.status = ImageStatus::WriteFailed;
        r.reason = std::strerror(errno);
    }
}

} // namespace

ImageRecord enhance_image(const ImageTask& task, float alpha, MemoryGate& gate, LoaderProcess* loader)
{
    ImageRecord r;
    r.input = task.input;
    r.output = task.output;
    try {
        run(task, alpha, gate, loader, r);
    } catch (const std::bad_alloc&) {
        r.status = ImageStatus::OutOfMemory;
    } catch (const std::length_error&) {
        r.status = ImageStatus::OutOfMemory;
    }
    return r;
}

} // namespace fracenhance::cli
