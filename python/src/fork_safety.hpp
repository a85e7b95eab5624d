// The OpenMP runtime across fork(). A child inherits the runtime's record
// of the parent's worker threads but not the threads, and its first
// parallel region waits for them for ever. Before every fork the calling
// thread's team is paused (its workers end), so the child starts a team of
// its own; should that fail, the child's calls run on one thread, which
// never waits for a worker.
#pragma once

namespace fracenhance::python {

// Registers the fork handlers; once, when the module is imported.
void install_fork_handlers();

// False in a process forked without the pause: its calls must stay on one
// thread.
bool runtime_teams_usable();

} // namespace fracenhance::python
