#include "run_pipeline/enhance_image.hpp"

#include "run_pipeline/enhance_to_png.hpp"
#include "resource_limits/resource_limits.hpp"

#include <omp.h>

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

// The steps after loading, the same at both depths: the timed enhancement
// in bands, each band measured against the samples and written as it is
// made. The time is the enhancement's passes, not the measuring, encoding
// and writing.
template <class Samples>
void enhance_loaded(const Samples& samples, const io::OutputTarget& output, float alpha, ImageRecord& r)
{
    r.threads = omp_get_max_threads();
    const StreamedResult result = enhance_to_png(samples, r.width, r.height, alpha, output);
    r.ms = result.ms;
    r.psnr = result.psnr;
    r.contrast = result.contrast;
    if (!result.written) {
        r.status = ImageStatus::WriteFailed;
        r.reason = std::strerror(result.write_error);
    }
}

void run(const ImageTask& task, float alpha, int depth, MemoryGate& gate, LoaderProcess* loader,
         ImageRecord& r)
{
    const std::string path = task.dash_is_file && task.input == "-" ? "./-" : task.input;
    LoadedImage loaded = loader ? load_through(*loader, path, depth) : load_input(path, depth);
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
        enhance_loaded(loaded.image.words, task.target, alpha, r);
    else
        enhance_loaded(loaded.image.bytes, task.target, alpha, r);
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
