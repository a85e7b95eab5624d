/*
 * Guards the process before the arguments are read, then exits with what finish_report makes of
 * the run's status.
 */
#include "command_line/command_line.hpp"
#include "command_line/process_guard.hpp"

int main(int argc, char** argv)
{
    const fracenhance::cli::ProcessStart start = fracenhance::cli::guard_process();
    return fracenhance::cli::finish_report(start, fracenhance::cli::command_line_main(argc, argv, start.closed_standard));
}
