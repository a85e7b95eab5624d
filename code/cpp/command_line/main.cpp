#include "command_line/command_line.hpp"
#include "command_line/process_guard.hpp"
#include "run_pipeline/thread_team.hpp"

namespace {

// The OpenMP runtime reads its wait settings while the shared libraries
// start, before main: an executable's pre-initialisation functions run
// before any library's constructors, so the settings are made here.
void before_libraries(int, char**, char**)
{
    fracenhance::cli::set_brief_waits();
}

__attribute__((section(".preinit_array"), used)) void (*const preinit_waits)(int, char**, char**) = before_libraries;

} // namespace

int main(int argc, char** argv)
{
    fracenhance::cli::forget_wait_setting();
    const fracenhance::cli::ProcessStart start = fracenhance::cli::guard_process();
    return fracenhance::cli::finish_report(start, fracenhance::cli::command_line_main(argc, argv, start.closed_standard));
}
