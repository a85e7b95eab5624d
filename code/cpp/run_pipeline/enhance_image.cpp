#include "run_pipeline/enhance_image.hpp"

#include "run_pipeline/enhance_banded.hpp"
#include "run_pipeline/enhance_to_png.hpp"
#include "file_io/output_format.hpp"
#include "file_io/tiff_encoder.hpp"
#include "file_io/load_protocol.hpp"
#include "resource_limits/resource_limits.hpp"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace fracenhance::cli {

namespace {

// Holds the memory gate's reservation for an image, whatever it is at the
// time (0: none), until the image is done with.
struct Reservation {
    MemoryGate& gate;
    std::uint64_t bytes = 0;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation()
    {
        if (bytes > 0)
            release(gate, bytes);
    }
};

// What a load that failed for memory reports: the "Not enough memory"
// line when the shortage was foreseen, else the allocation failure line.
void memory_failure(const LoadedImage& loaded, ImageRecord& r)
{
    if (loaded.memory_need > 0) {
        // The line names both figures: no reason to add.
        r.status = ImageStatus::NotEnoughMemory;
        r.memory_message = not_enough_memory_line(loaded.memory_need, loaded.memory_available);
    } else {
        r.status = ImageStatus::OutOfMemory;
        r.reason = loaded.reason;
    }
}

// The figures of an enhancement, and a failed write's reason.
void take_result(const StreamedResult& result, ImageRecord& r)
{
    r.ms = result.ms;
    r.psnr = result.psnr;
    r.contrast = result.contrast;
    if (!result.written) {
        r.status = ImageStatus::WriteFailed;
        r.reason = std::strerror(result.write_error);
    }
}

// The steps after loading, the same at both depths: the timed enhancement
// in bands, each band measured against the samples and written as it is
// made. The time is the enhancement's passes, not the measuring, encoding
// and writing.
template <class Samples>
void enhance_loaded(const Samples& samples, const io::CarriedTags& tags, const ImageTask& task, float alpha,
                    ImageRecord& r)
{
    r.threads = omp_get_max_threads();
    take_result(enhance_to_png(samples, r.width, r.height, alpha, task.target, tags, task.progress), r);
}

bool tiff_output(const ImageTask& task)
{
    return io::output_format(task.output) == io::OutputFormat::Tiff;
}

// A TIFF holds a row of tiles where a PNG holds a strip per thread.
std::uint64_t tiff_encoder_need(const ImageTask& task, std::int32_t width, int depth)
{
    return tiff_output(task) ? io::tiff_encoder_bytes(width, depth) : 0;
}

// The banded path, when the plan takes it: true once the image is done
// with, either way. The gate admits the whole run's need, the decoder
// children's blocks included, before the first child starts.
bool run_banded(const std::string& path, const ImageTask& task, float alpha, int depth, MemoryGate& gate,
                std::uint64_t budget, ImageRecord& r)
{
    if (path == "-" || !io::banded_format(path.c_str()))
        return false;
    const BandedPlan plan = plan_bands(path, depth, alpha, budget, omp_get_max_threads(), tiff_output(task));
    if (plan.status == io::kUnsupportedKind && !plan.reason.empty()) {
        r.status = ImageStatus::LoadFailed;
        r.reason = plan.reason;
        return true;
    }
    // Anything else the probe refuses, the whole-image decoder refuses in
    // its own words.
    if (!plan.banded)
        return false;
    r.width = plan.layout.width;
    r.height = plan.layout.height;
    Reservation held{gate};
    const std::uint64_t need = plan.need + tiff_encoder_need(task, r.width, depth);
    if (!admit(gate, need, r.memory_message)) {
        r.status = ImageStatus::NotEnoughMemory;
        return true;
    }
    held.bytes = need;
    r.threads = omp_get_max_threads();
    r.note = banded_note(plan, budget);
    bool read_once = false;
    try {
        // The tags are small: read apart from the bands, in a child of their own.
        const io::CarriedTags tags = tiff_output(task) ? io::read_carried_tags_isolated(path.c_str(), -1)
                                                       : io::CarriedTags();
        take_result(enhance_banded(path, plan, alpha, task.target, [&] { read_once = true; }, tags, task.progress),
                    r);
    } catch (const io::BandedReadError& failure) {
        // A PNG that libpng refuses is stb_image's to judge.
        if (plan.layout.png && !read_once && !failure.changed) {
            r.note.clear();
            return false;
        }
        r.status = failure.changed ? ImageStatus::InputChanged : ImageStatus::LoadFailed;
        r.reason = failure.what();
        r.note.clear();
    }
    return true;
}

void run(const ImageTask& task, float alpha, int depth, MemoryGate& gate, LoaderProcess* loader,
         std::uint64_t budget, ImageRecord& r)
{
    const std::string path = task.dash_is_file && task.input == "-" ? "./-" : task.input;
    if (run_banded(path, task, alpha, depth, gate, budget, r))
        return;
    const bool adaptive = alpha <= 0.0f;
    const int threads = omp_get_max_threads();
    Reservation held{gate};
    bool refused = false;
    // The decoder starts only once the gate admits its claim: its own peak,
    // the loader's copy and this process's copy of the samples, or the
    // enhancement's need should that be more. Alone it is judged as the
    // enhancement is, so that waiting is all the estimate decides.
    const io::AdmitClaim admit_claim = [&](const io::DecoderClaim& claim) {
        if (held.bytes > 0) {
            // Asked again: a loader broke off, and this process loads anew.
            release(gate, held.bytes);
            held.bytes = 0;
        }
        const std::uint64_t run_need =
            limits::file_run_memory_need(claim.width, claim.height, threads, adaptive, depth) +
            tiff_encoder_need(task, claim.width, depth);
        const std::uint64_t copy =
            static_cast<std::uint64_t>(std::int64_t{claim.width} * claim.height) * (depth == 16 ? 2 : 1);
        const std::uint64_t need = std::max(run_need, claim.peak_bytes + (loader ? 2 : 1) * copy);
        if (!admit(gate, need, run_need, r.memory_message)) {
            refused = true;
            r.width = claim.width;
            r.height = claim.height;
            return false;
        }
        held.bytes = need;
        return true;
    };
    LoadedImage loaded =
        loader ? load_through(*loader, path, depth, admit_claim) : load_input(path, depth, admit_claim);
    if (refused) {
        r.status = ImageStatus::NotEnoughMemory;
        return;
    }
    if (!loaded.ok) {
        if (loaded.failure == io::LoadFailure::NotEnoughMemory)
            return memory_failure(loaded, r);
        r.status = ImageStatus::LoadFailed;
        r.reason = loaded.reason;
        return;
    }
    r.note = loaded.note;
    r.width = loaded.image.width;
    r.height = loaded.image.height;
    const std::uint64_t need =
        limits::file_run_memory_need(r.width, r.height, threads, adaptive, depth) + tiff_encoder_need(task, r.width, depth);
    if (held.bytes > 0) {
        // The decoder's peak has passed: only the enhancement's need stays.
        resize(gate, held.bytes, need);
        held.bytes = need;
    } else if (admit(gate, need, r.memory_message)) {
        held.bytes = need;
    } else {
        r.status = ImageStatus::NotEnoughMemory;
        return;
    }
    if (depth == 16)
        enhance_loaded(loaded.image.words, loaded.image.tags, task, alpha, r);
    else
        enhance_loaded(loaded.image.bytes, loaded.image.tags, task, alpha, r);
}

} // namespace

ImageRecord enhance_image(const ImageTask& task, float alpha, int depth, MemoryGate& gate, LoaderProcess* loader,
                          std::uint64_t memory_budget)
{
    ImageRecord r;
    r.input = task.input;
    r.output = task.output;
    try {
        run(task, alpha, depth, gate, loader, memory_budget, r);
    } catch (const std::bad_alloc&) {
        r.status = ImageStatus::OutOfMemory;
    } catch (const std::length_error&) {
        r.status = ImageStatus::OutOfMemory;
    }
    return r;
}

} // namespace fracenhance::cli
