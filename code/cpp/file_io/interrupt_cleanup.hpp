// What a terminating signal must undo before the process dies of it: the
// decoder child still running and the temporary file not yet renamed over
// the output. SIGTERM, SIGINT, SIGHUP and SIGPIPE kill the children,
// remove the files, and end the process by the same signal, so that shells
// and xargs see it. Any number of files and children may be noted at once.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace fracenhance::io {

// Handles SIGTERM, SIGINT, SIGHUP and SIGPIPE, except those ignored at
// start (as nohup, background jobs and some callers' SIGPIPE leave them),
// which stay ignored.
void install_interrupt_cleanup();

// For its lifetime, handles those of the signals whose action is the
// default one, as install_interrupt_cleanup does, and puts the default
// back afterwards: a library caller (the Python module) that set up
// nothing still has its temporary files removed by a terminating signal
// while one is written. Nested and concurrent holders share one setup.
class CleanupWhileWriting {
public:
    CleanupWhileWriting();
    ~CleanupWhileWriting();
    CleanupWhileWriting(const CleanupWhileWriting&) = delete;
    CleanupWhileWriting& operator=(const CleanupWhileWriting&) = delete;
};

// Default actions and an open mask for those signals: the forked decoder
// child's first step, before it confines itself.
void reset_interrupt_handling();

// Keeps those signals blocked in the calling thread for its lifetime,
// so that a step and its noting happen as one (creating the temporary file
// and noting its name; renaming it and forgetting it). Threads started
// while one is held inherit the blocked mask.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t previous_;
};

// The file a signal must remove; path must stay valid until forgotten.
// Returns the slot to forget (-1, nothing noted, only when memory for
// more slots ran out).
int note_temporary_file(const char* path);
void forget_temporary_file(int slot);

// The child a signal must kill and reap. Returns the slot to forget.
int note_decoder_child(pid_t child);
void forget_decoder_child(int slot);

} // namespace fracenhance::io
