/*
 * Runs the enhancement of one image and encodes each band of the result as it arrives, so that
 * measures, timing and output come from a single run. The four public overloads lead through
 * enhance_whole or enhance_stream, which differ only in the run they pass to enhance_streamed.
 * That one hands a callback to io::write_output, which supplies the descriptor; the callback
 * drives run, and run calls back with rows for the PNG or TIFF encoder. Exceptions are held until
 * the output and the progress line are dealt with, then thrown again.
 */
#include "run_pipeline/enhance_to_png.hpp"

#include "run_pipeline/enhance_in_tiles.hpp"
#include "file_io/output_format.hpp"
#include "file_io/png_encoder.hpp"
#include "file_io/tiff_encoder.hpp"
#include "file_io/write_all.hpp"
#include "resource_limits/resource_limits.hpp"

#include <fracenhance/quality_measures.hpp>

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

namespace fracenhance::cli {

namespace {

using limits::monotonic_ns;

// run(take_rows, progress) enhances, handing each band to take_rows, and
// returns the measures; waited_ns, when given, is the time it spent waiting
// for its input, which the enhancement's time leaves out.
template <class Sample, class Run>
StreamedResult enhance_streamed(std::int32_t width, std::int32_t height, const io::OutputTarget& output,
                                const io::CarriedTags& tags, bool show_progress, const Run& run,
                                const std::int64_t* waited_ns = nullptr)
{
    constexpr int depth = sizeof(Sample) == 1 ? 8 : 16;
    StreamedResult result;
    MeasureSums sums;
    // Set once run has returned normally. Together with failure it tells whether the measures
    // still have to be made after write_output returns.
    bool enhanced = false;
    std::exception_ptr failure;
    const bool tiff_output = io::output_format(output.name) == io::OutputFormat::Tiff;
    ImageProgress progress;
    start_image_progress(progress, show_progress ? STDERR_FILENO : -1);

    // Enhances, and encodes into fd unless it is negative. After a failed
    // write the bands are still measured; errno is the write's again when
    // this returns.
    const auto enhance = [&](int fd) {
        int write_error = 0;
        // The PNG encoder writes through this sink, so errno is saved at the moment of failure;
        // the enhancement goes on afterwards and its later calls may overwrite it.
        const io::PngSink sink = [&](const unsigned char* data, std::size_t size) {
            if (io::write_all(fd, data, size))
                return true;
            write_error = errno;
            return false;
        };
        io::PngRows png;
        io::TiffRows tiff;
        // A negative fd leaves writing false from the start, so neither encoder is begun and the
        // run only measures.
        bool writing = fd >= 0 && (tiff_output ? io::begin_grey_tiff(tiff, depth, width, height, tags, fd)
                                               : io::begin_grey_png(png, depth, width, height, sink));
        std::int64_t handing_ns = 0;
        try {
            const std::int64_t t0 = monotonic_ns();
            // The stream's count keeps growing over its lifetime, so only the difference made by
            // this run is taken off.
            const std::int64_t waited_before = waited_ns ? *waited_ns : 0;
            sums = run([&](const Sample* rows, std::int32_t count) {
                const std::int64_t start = monotonic_ns();
                // Once writing is false the encoder gets no more rows, but the callback still
                // returns normally, so run goes through the whole image and sums stays complete.
                writing = writing && (tiff_output ? io::add_grey_tiff_rows(tiff, rows, count)
                                                  : io::add_grey_png_rows(png, rows, count));
                handing_ns += monotonic_ns() - start;
            }, &progress);
            const std::int64_t waited = waited_ns ? *waited_ns - waited_before : 0;
            // Encoding happens inside run, so its time is subtracted along with the waiting: 900
            // ms in all, with 200 in the encoder and 100 waiting, gives 600.
            result.ms = static_cast<double>(monotonic_ns() - t0 - handing_ns - waited) / 1000000.0;
            enhanced = true;
            // Ending the file can fail too, so success is settled only here, after the last band.
            writing = writing && (tiff_output ? io::end_grey_tiff(tiff) : io::end_grey_png(png));
            // The TIFF encoder is given fd directly and keeps its error in its own field, where
            // the PNG's comes through the sink.
            if (!writing && tiff.write_error != 0)
                write_error = tiff.write_error;
        } catch (...) {
            // Rethrown once replace_file has removed its temporary file.
            failure = std::current_exception();
            // Returning false tells write_output that the output is incomplete.
            writing = false;
        }
        // Memory that ran out in the encoder is no write failure.
        if (png.out_of_memory && !failure)
            failure = std::make_exception_ptr(std::bad_alloc());
        if (!writing && write_error != 0)
            errno = write_error;
        return writing;
    };

    result.written = io::write_output(output, enhance);
    // errno has to be read straight after write_output, before the measuring run or the end of the
    // progress line can change it.
    result.write_error = result.written ? 0 : errno;
    // A file that could not even be created still gets its measures.
    if (!enhanced && !failure)
        enhance(-1);
    // Comes before the rethrow, so the progress line is ended on failure as well.
    end_image_progress(progress);
    if (failure)
        std::rethrow_exception(failure);
    // The peak follows the sample type: 255 for bytes, 65535 for words.
    result.psnr = psnr(sums, depth == 16 ? 65535.0 : 255.0);
    result.contrast = contrast(sums);
    return result;
}

// Serves both planes: the plane's value_type sets the output depth, and its type picks the
// enhance_in_tiles overload.
template <class Samples>
StreamedResult enhance_whole(const Samples& samples, std::int32_t width, std::int32_t height, float alpha,
                             const io::OutputTarget& output, const io::CarriedTags& tags, bool show_progress)
{
    using Sample = typename Samples::value_type;
    return enhance_streamed<Sample>(width, height, output, tags, show_progress,
                                    [&](const auto& take_rows, ImageProgress* progress) {
                                        return enhance_in_tiles(samples, width, height, alpha, take_rows, progress);
                                    });
}

template <class Sample>
StreamedResult enhance_stream(RowStream<Sample>& stream, std::int32_t band_rows, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags, bool show_progress)
{
    // The stream's waited_ns goes in by address because it grows while run reads; a copy taken
    // here would miss that time.
    return enhance_streamed<Sample>(
        stream.width, stream.height, output, tags, show_progress,
        [&](const auto& take_rows, ImageProgress* progress) {
            return enhance_in_bands(stream, alpha, band_rows, take_rows, progress);
        },
        &stream.waited_ns);
}

} // namespace

StreamedResult enhance_to_png(const BytePlane& samples, std::int32_t width, std::int32_t height, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags, bool show_progress)
{
    return enhance_whole(samples, width, height, alpha, output, tags, show_progress);
}

StreamedResult enhance_to_png(const WordPlane& samples, std::int32_t width, std::int32_t height, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags, bool show_progress)
{
    return enhance_whole(samples, width, height, alpha, output, tags, show_progress);
}

StreamedResult enhance_to_png(RowStream<std::uint8_t>& stream, std::int32_t band_rows, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags, bool show_progress)
{
    return enhance_stream(stream, band_rows, alpha, output, tags, show_progress);
}

StreamedResult enhance_to_png(RowStream<std::uint16_t>& stream, std::int32_t band_rows, float alpha,
                              const io::OutputTarget& output, const io::CarriedTags& tags, bool show_progress)
{
    return enhance_stream(stream, band_rows, alpha, output, tags, show_progress);
}

} // namespace fracenhance::cli
