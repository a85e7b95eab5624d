#include "run_pipeline/batch.hpp"

#include "run_pipeline/progress.hpp"
#include "run_pipeline/thread_team.hpp"
#include "resource_limits/resource_limits.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace fracenhance::cli {

namespace {

// What the jobs hand to the printing thread.
struct Finished {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<ImageRecord>> records;
    std::size_t count = 0;
};

// Writes text and flushes it; false with errno set when it did not all
// reach the stream.
bool write_flushed(std::FILE* stream, const std::string& text)
{
    errno = 0;
    const bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    if (!ok && errno == 0)
        errno = EIO;
    return ok;
}

// The printing side: reports in input order, the progress line kept below
// them on a terminal.
struct Printer {
    const BatchSettings& settings;
    std::size_t total;
    std::int64_t started_ns;
    bool first_block = true;
    bool progress_shown = false;
    int report_error = 0; // errno of the first report text that standard output lost

    std::FILE* report_stream() const { return settings.report_to_error ? stderr : stdout; }

    // The report's text; what standard output loses is told once at the
    // end, in the system's words ("No space left on device").
    void put(std::FILE* stream, const std::string& text)
    {
        if (!write_flushed(stream, text) && stream == stdout && report_error == 0)
            report_error = errno;
    }

    void erase_progress()
    {
        if (progress_shown)
            put(stderr, "\r\033[K");
        progress_shown = false;
    }

    void show_progress(std::size_t done)
    {
        if (!settings.progress || done == total)
            return;
        put(stderr, "\r\033[K" + progress_line(done, total, limits::monotonic_ns() - started_ns));
        progress_shown = true;
    }

    void print(const ImageRecord& record)
    {
        const bool lines = settings.report == ReportStyle::Lines;
        const std::vector<Segment> segments =
            line_report(record, settings.alpha, settings.quiet || !lines, settings.verbose);
        if (lines && !settings.quiet && !segments.empty() && !first_block)
            put(segments.front().failure ? stderr : report_stream(), "\n");
        first_block = false;
        for (const Segment& segment : segments)
            put(segment.failure ? stderr : report_stream(), segment.text);
        if (!lines)
            put(report_stream(), tsv_row(record, settings.alpha));
    }
};

// The order in which the jobs take the images: the largest files first, so
// that no large image is left running alone at the end while the other
// jobs have nothing to do. The reports keep the input order.
std::vector<std::size_t> largest_first(const std::vector<ImageTask>& tasks)
{
    std::vector<std::uintmax_t> sizes;
    for (const ImageTask& task : tasks) {
        std::error_code unknown;
        const std::uintmax_t size = std::filesystem::file_size(task.input, unknown);
        sizes.push_back(unknown ? 0 : size);
    }
    std::vector<std::size_t> order(tasks.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

void run_job(int job, const std::vector<ImageTask>& tasks, const std::vector<std::size_t>& order,
             const BatchSettings& settings, std::atomic<std::size_t>& next, MemoryGate& gate,
             LoaderProcess* loader, Finished& finished)
{
    const int team = job_threads(job, settings.jobs, settings.team > 0 ? settings.team : settings.threads);
    const int shown = settings.shown_jobs > job ? job_threads(job, settings.shown_jobs, settings.threads) : team;
    omp_set_num_threads(team);
    start_thread_team();
    for (std::size_t taken = next++; taken < tasks.size(); taken = next++) {
        const std::size_t i = order[taken];
        ImageRecord record = enhance_image(tasks[i], settings.alpha, settings.depth, gate, loader,
                                             settings.memory_budget);
        record.team = team;
        if (record.threads > 0)
            record.threads = shown;
        const std::lock_guard<std::mutex> lock(finished.mutex);
        finished.records[i] = std::move(record);
        ++finished.count;
        finished.changed.notify_all();
    }
}

} // namespace

int default_jobs(std::size_t images, int threads)
{
    return images > static_cast<std::size_t>(std::max(threads, 1)) ? std::max(threads, 1) : 1;
}

int job_threads(int job, int jobs, int threads)
{
    if (jobs >= threads)
        return 1;
    return threads / jobs + (job < threads % jobs ? 1 : 0);
}

int run_batch(const std::vector<ImageTask>& tasks, const BatchSettings& settings)
{
    Finished finished;
    finished.records.resize(tasks.size());
    MemoryGate gate;
    std::atomic<std::size_t> next{0};
    Printer printer{settings, tasks.size(), limits::monotonic_ns()};

    if (settings.report == ReportStyle::Tsv)
        printer.put(printer.report_stream(), tsv_header());

    const int jobs = std::max(1, std::min<int>(settings.jobs, static_cast<int>(tasks.size())));
    BatchSettings job_settings = settings;
    job_settings.jobs = jobs;
    // With several jobs each gets a loader process, made now while this
    // process is small and has one thread; one job loads by itself.
    std::vector<LoaderProcess> loaders(jobs > 1 ? static_cast<std::size_t>(jobs) : 0);
    for (LoaderProcess& loader : loaders)
        start_loader_process(loader);
    const std::vector<std::size_t> order = largest_first(tasks);
    std::vector<std::thread> workers;
    try {
        for (int job = 0; job < jobs; ++job)
            workers.emplace_back(run_job, job, std::cref(tasks), std::cref(order), std::cref(job_settings),
                                 std::ref(next), std::ref(gate),
                                 loaders.empty() ? nullptr : &loaders[static_cast<std::size_t>(job)],
                                 std::ref(finished));
    } catch (const std::system_error& error) {
        // Fewer jobs than asked take every image all the same; none at all
        // cannot run.
        if (workers.empty()) {
            for (LoaderProcess& loader : loaders)
                stop_loader_process(loader);
            std::fprintf(stderr, "Cannot start a job: %s\n", error.what());
            return 1;
        }
    }

    bool all_ok = true;
    printer.show_progress(0);
    std::size_t printed = 0;
    while (printed < tasks.size()) {
        std::vector<ImageRecord> ready;
        std::size_t done = 0;
        {
            std::unique_lock<std::mutex> lock(finished.mutex);
            const std::size_t seen = finished.count;
            const auto changed = [&] { return finished.records[printed].has_value() || finished.count != seen; };
            // A terminal's progress line is redrawn every second, so the
            // rate and the time left move while a large image runs.
            if (settings.progress)
                finished.changed.wait_for(lock, std::chrono::seconds(1), changed);
            else
                finished.changed.wait(lock, changed);
            for (; printed < tasks.size() && finished.records[printed]; ++printed) {
                ready.push_back(std::move(*finished.records[printed]));
                finished.records[printed].reset();
            }
            done = finished.count;
        }
        if (!ready.empty())
            printer.erase_progress();
        for (const ImageRecord& record : ready) {
            all_ok = all_ok && record.status == ImageStatus::Ok;
            printer.print(record);
        }
        printer.show_progress(done);
    }
    printer.erase_progress();
    for (std::thread& worker : workers)
        worker.join();
    for (LoaderProcess& loader : loaders)
        stop_loader_process(loader);
    if (settings.verbose && !settings.team_reason.empty()) {
        int team = 0;
        for (int job = 0; job < static_cast<int>(workers.size()); ++job)
            team += job_threads(job, jobs, settings.team > 0 ? settings.team : settings.threads);
        printer.put(stderr, team_note(team, settings.team_reason));
    }
    if (all_ok && printer.report_error != 0) {
        std::fprintf(stderr, "Failed to write report: %s\n", std::strerror(printer.report_error));
        return 1;
    }
    return all_ok ? 0 : 1;
}

} // namespace fracenhance::cli
