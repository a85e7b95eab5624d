#include "command_line/option_form.hpp"

#include "run_pipeline/batch.hpp"
#include "run_pipeline/thread_team.hpp"
#include "command_line/command_line.hpp"
#include "file_io/decoder_sandbox.hpp"
#include "file_io/output_format.hpp"
#include "kernels/kernels.hpp"

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fracenhance::cli {

namespace {

namespace fs = std::filesystem;

std::string version_text()
{
    std::string paths;
    for (const kernels::KernelPath* path :
         {&kernels::scalar_path(), kernels::sse2_path(), kernels::avx2_path()})
        if (path)
            paths += std::string(paths.empty() ? "" : " ") + path->name;
    return std::string("fracenhance " FRACENHANCE_VERSION "\n") + "Kernel paths: " + paths +
           " (in use: " + kernels::kernel_path().name + ")\n" +
           (io::sandbox_built_in() ? "Decoder sandbox: child process with resource limits and a seccomp allow-list\n"
                                   : "Decoder sandbox: child process with resource limits, no seccomp allow-list\n");
}

// Two spellings of one file, such as "out/x.png", "out//./x.png" and
// "$PWD/out/x.png", meet under one key.
std::string same_file_key(const std::string& path)
{
    std::error_code unknown;
    const fs::path absolute = fs::absolute(path, unknown);
    return (unknown ? fs::path(path) : absolute).lexically_normal().string();
}

// The file an input reads, links followed, as device and inode.
using FileId = std::pair<dev_t, ino_t>;

bool input_file(const std::string& path, FileId& id)
{
    struct stat entry {};
    if (::stat(path.c_str(), &entry) != 0)
        return false;
    id = {entry.st_dev, entry.st_ino};
    return true;
}

// The file that writing output would swap out: its own directory entry,
// never a link's target, since a link there is replaced and its target
// kept; a device or a pipe there is written, not swapped out.
bool replaced_entry(const std::string& output, FileId& id)
{
    struct stat entry {};
    if (::lstat(output.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode))
        return false;
    id = {entry.st_dev, entry.st_ino};
    return true;
}

bool make_output_dir(const std::string& dir, std::string& error)
{
    std::error_code failure;
    fs::create_directories(dir, failure);
    if (!failure && fs::is_directory(dir, failure))
        return true;
    error = "Cannot make the output directory " + dir + ": " +
            (failure ? failure.message() : std::string("not a directory"));
    return false;
}

} // namespace

bool plan_tasks(const Options& options, std::vector<ImageTask>& tasks, std::string& error)
{
    tasks.clear();
    std::string dir = options.output_dir;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    std::map<std::string, std::size_t> writers;
    for (std::size_t i = 0; i < options.inputs.size(); ++i) {
        const std::string& input = options.inputs[i];
        const std::string output =
            !options.output.empty() ? options.output
                                    : dir + output_name(input) + (options.format == "tif" ? "_enhanced.tif" : "_enhanced.png");
        tasks.push_back({input, output, io::replaced_file(output), options.dash_is_file});
        if (output == "-")
            continue;
        const auto [at, fresh] = writers.emplace(same_file_key(output), i);
        if (!fresh) {
            error = "Outputs collide: " + options.inputs[at->second] + " and " + input + " both write " + output;
            return false;
        }
    }
    // Each input against every output, by its spelling (a file that does
    // not exist yet counts too) and by the file it is.
    std::set<FileId> read;
    for (std::size_t i = 0; i < options.inputs.size(); ++i) {
        const std::string& input = options.inputs[i];
        if (input == "-" && !options.dash_is_file)
            continue;
        const auto writer = writers.find(same_file_key(input));
        if (writer != writers.end()) {
            error = "Output would replace an input: " + options.inputs[writer->second] + " writes " + input;
            return false;
        }
        FileId id;
        if (input_file(input == "-" ? "./-" : input, id))
            read.insert(id);
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        FileId id;
        if (tasks[i].output == "-" || !replaced_entry(tasks[i].output, id))
            continue;
        // Named as the output is spelt: the input may be spelt unlike it
        // (through a linked directory, or a second hard link).
        if (read.count(id) != 0) {
            error = "Output would replace an input: " + options.inputs[i] + " writes " + tasks[i].output;
            return false;
        }
    }
    return true;
}

namespace {

// Decides where each result goes, before anything is decoded: an output
// that names a format the tool does not write, or that cannot be written
// at all (no such directory, a directory there, a closed descriptor),
// ends the run at once with its one line.
bool resolve_outputs(std::vector<ImageTask>& tasks, bool verbose, unsigned closed_at_start)
{
    for (const ImageTask& task : tasks)
        if (task.output != "-" && io::output_format(task.output) == io::OutputFormat::Unsupported) {
            std::fprintf(stderr, "%s\n", io::unsupported_format_line(task.output).c_str());
            return false;
        }
    for (ImageTask& task : tasks) {
        std::string reason;
        if (!io::resolve_output(task.output, closed_at_start, task.target, reason)) {
            std::fprintf(stderr, "Failed to write: %s\n", task.output.c_str());
            if (verbose)
                std::fprintf(stderr, "Reason: %s\n", reason.c_str());
            return false;
        }
    }
    return true;
}

bool writes_standard_output(const ImageTask& task)
{
    return task.target.kind == io::OutputKind::Descriptor && task.target.fd == STDOUT_FILENO;
}

// Everything after parsing, the same for the option form and the line of
// several images.
int run_planned(const Options& options, unsigned closed_at_start)
{
    std::vector<ImageTask> tasks;
    std::string error;
    if (!plan_tasks(options, tasks, error) ||
        (!options.output_dir.empty() && !make_output_dir(options.output_dir, error))) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!resolve_outputs(tasks, options.verbose, closed_at_start))
        return 1;
    const bool image_on_stdout = std::any_of(tasks.begin(), tasks.end(), writes_standard_output);
    if (image_on_stdout && ::isatty(STDOUT_FILENO) == 1) {
        std::fprintf(stderr, "Not writing a PNG to a terminal: redirect standard output\n");
        return 1;
    }

    BatchSettings settings;
    settings.alpha = options.fixed ? options.alpha : 0.0f;
    settings.depth = options.depth;
    if (options.memory_budget > 0)
        settings.memory_budget = options.memory_budget;
    settings.verbose = options.verbose;
    settings.quiet = options.quiet;
    settings.report = options.report;
    settings.report_to_error = image_on_stdout;
    settings.threads = omp_get_max_threads();
    settings.shown_jobs = options.jobs > 0 ? options.jobs : default_jobs(tasks.size(), settings.threads);
    // Without a count asked for, the jobs share the CPUs that are free.
    const bool requested = options.jobs > 0 || team_requested();
    TeamChoice team = machine_team(settings.threads, requested);
    settings.jobs = std::min<int>(requested ? settings.shown_jobs : default_jobs(tasks.size(), team.threads),
                                  static_cast<int>(tasks.size()));
    cap_to_tasks(settings.jobs, team);
    settings.team = team.threads;
    if (team.reduced)
        settings.team_reason = team.reason;
    settings.progress = !options.quiet && tasks.size() > 1 && ::isatty(STDERR_FILENO) == 1;
    // One image has a line of its own, of its passes.
    if (!options.quiet && tasks.size() == 1 && ::isatty(STDERR_FILENO) == 1)
        tasks.front().progress = true;
    return run_batch(tasks, settings);
}

int run_options(int argc, char** argv, unsigned closed_at_start)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "fracenhance";
    Options options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (options.help) {
        std::fputs(help_text(program).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(version_text().c_str(), stdout);
        return 0;
    }
    return run_planned(options, closed_at_start);
}

// An allocation failure of the command line's own bookkeeping; each image
// catches its own.
template <class Run>
int guarded(const Run& run)
{
    try {
        return run();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    std::fflush(stdout);
    std::fprintf(stderr, "Out of memory\n");
    return 1;
}

} // namespace

int run_option_form(int argc, char** argv, unsigned closed_at_start)
{
    return guarded([&] { return run_options(argc, argv, closed_at_start); });
}

int run_many_inputs(int argc, char** argv, unsigned closed_at_start)
{
    return guarded([&] {
        Options options;
        options.inputs.assign(argv + 1, argv + argc);
        options.dash_is_file = true;
        return run_planned(options, closed_at_start);
    });
}

} // namespace fracenhance::cli
