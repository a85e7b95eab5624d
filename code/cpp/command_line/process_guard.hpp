// The process around a run: the standard descriptors, the signals that
// must not leave debris or kill the report, the size of the thread team,
// and the fate of the report on standard output.
#pragma once

namespace fracenhance::cli {

struct ProcessStart {
    bool stdout_was_closed = false;
    unsigned closed_standard = 0; // bit fd set for each of 0, 1, 2 that was closed
};

// The first step of the tool: descriptors 0, 1 and 2 that are closed get
// /dev/null, so that neither the pipe from the decoder nor the temporary
// output file can take their place; SIGXFSZ is ignored, so that a write
// beyond the file-size limit fails like any other; SIGTERM, SIGINT and
// SIGHUP kill the decoder child and remove the temporary file first; the
// OpenMP team is capped to limits::thread_team_cap.
ProcessStart guard_process();

// The exit status once the report is out: a run that succeeded but whose
// report cannot be written (standard output closed at start, a full
// device, any write error) prints "Failed to write report: REASON" on
// standard error and ends with 1. A failed run keeps its own status and
// its one line.
int finish_report(const ProcessStart& start, int status);

} // namespace fracenhance::cli
