#include "command_line/option_form.hpp"

#include "run_pipeline/batch.hpp"
#include "command_line/command_line.hpp"
#include "file_io/decoder_sandbox.hpp"
#include "kernels/kernels.hpp"

#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>
#include <system_error>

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

// Two spellings of one file, such as "out/x.png" and "out//./x.png",
// meet under one key.
std::string same_file_key(const std::string& path)
{
    return fs::path(path).lexically_normal().string();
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
            !options.output.empty() ? options.output : dir + output_name(input) + "_enhanced.png";
        tasks.push_back({input, output});
        if (output == "-")
            continue;
        const auto [at, fresh] = writers.emplace(same_file_key(output), i);
        if (!fresh) {
            error = "Outputs collide: " + options.inputs[at->second] + " and " + input + " both write " + output;
            return false;
        }
    }
    for (const std::string& input : options.inputs) {
        const auto writer = writers.find(same_file_key(input));
        if (input != "-" && writer != writers.end() && options.inputs[writer->second] != input) {
            error = "Output would replace an input: " + options.inputs[writer->second] + " writes " + input;
            return false;
        }
    }
    return true;
}

namespace {

int run_options(int argc, char** argv)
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
    if (options.output == "-" && ::isatty(STDOUT_FILENO) == 1) {
        std::fprintf(stderr, "Not writing a PNG to a terminal: redirect standard output\n");
        return 1;
    }
    std::vector<ImageTask> tasks;
    if (!plan_tasks(options, tasks, error) ||
        (!options.output_dir.empty() && !make_output_dir(options.output_dir, error))) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    BatchSettings settings;
    settings.alpha = options.fixed ? options.alpha : 0.0f;
    settings.depth = options.depth;
    settings.verbose = options.verbose;
    settings.quiet = options.quiet;
    settings.report = options.report;
    settings.report_to_error = options.output == "-";
    settings.threads = omp_get_max_threads();
    settings.jobs = options.jobs > 0 ? options.jobs : default_jobs(tasks.size(), settings.threads);
    settings.progress = !options.quiet && tasks.size() > 1 && ::isatty(STDERR_FILENO) == 1;
    return run_batch(tasks, settings);
}

} // namespace

int run_option_form(int argc, char** argv)
{
    try {
        return run_options(argc, argv);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Each image catches its own; this is the command line's bookkeeping.
    std::fflush(stdout);
    std::fprintf(stderr, "Out of memory\n");
    return 1;
}

} // namespace fracenhance::cli
