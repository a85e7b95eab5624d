#include "command_line/enhance_image.hpp"

#include "command_line/enhance_in_tiles.hpp"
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

template <class Samples>
bool write_result(const std::string& output, const Samples& result, std::int32_t width, std::int32_t height)
{
    if (output == "-")
        return io::write_png_stream(STDOUT_FILENO, result, width, height);
    return io::write_png_file(output, result, width, height);
}

// The steps after loading, the same at both depths: the timed enhancement
// in bands, the measures against the samples, the write. The samples stay
// as the input of the PSNR. The time is the enhancement's passes, not the
// encoding and writing of the PNG that follow.
template <class Samples>
void enhance_loaded(const Samples& samples, const std::string& output, float alpha, ImageRecord& r)
{
    r.threads = omp_get_max_threads();
    const std::int64_t t0 = limits::monotonic_ns();
    const Samples result = enhance_in_tiles(samples, r.width, r.height, alpha);
    const std::int64_t t1 = limits::monotonic_ns();
    r.ms = static_cast<double>(t1 - t0) / 1000000.0;
    r.psnr = psnr(samples, result);
    r.contrast = contrast(result);

    if (!write_result(output, result, r.width, r.height)) {
        r.status = ImageStatus::WriteFailed;
        r.reason = std::strerror(errno);
    }
}

void run(const ImageTask& task, float alpha, int depth, MemoryGate& gate, LoaderProcess* loader,
         ImageRecord& r)
{
    LoadedImage loaded = loader ? load_through(*loader, task.input, depth) : load_input(task.input, depth);
    if (!loaded.ok) {
        r.status = ImageStatus::LoadFailed;
        r.reason = loaded.reason;
        return;
    }
    r.note = loaded.note;
    r.width = loaded.image.width;
    r.height = loaded.image.height;
    const bool adaptive = alpha <= 0.0f;
    const std::uint64_t need =
        limits::file_run_memory_need(r.width, r.height, omp_get_max_threads(), adaptive, depth);
    if (!admit(gate, need, r.memory_message)) {
        r.status = ImageStatus::NotEnoughMemory;
        return;
    }
    const Reservation held{gate, need};
    if (depth == 16)
        enhance_loaded(loaded.image.words, task.output, alpha, r);
    else
        enhance_loaded(loaded.image.bytes, task.output, alpha, r);
}

} // namespace

ImageRecord enhance_image(const ImageTask& task, float alpha, int depth, MemoryGate& gate, LoaderProcess* loader)
{
    ImageRecord r;
    r.input = task.input;
    r.output = task.output;
    try {
        run(task, alpha, depth, gate, loader, r);
    } catch (const std::bad_alloc&) {
        r.status = ImageStatus::OutOfMemory;
    } catch (const std::length_error&) {
        r.status = ImageStatus::OutOfMemory;
    }
    return r;
}

} // namespace fracenhance::cli
