#include "fork_safety.hpp"

#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace fracenhance::python {

namespace {

// The process whose runtime may start teams: the one that imported the
// module, then each child forked after a pause. A process id, not a flag,
// so that a fork by any means (one that runs no handlers included) is
// noticed.
std::atomic<pid_t> teams_process{0};

// Set by the prepare handler, read by the child's handler: both run on the
// thread that forks.
thread_local bool paused = false;

void before_fork()
{
    paused = omp_pause_resource_all(omp_pause_soft) == 0;
}

void in_child()
{
    if (paused)
        teams_process.store(::getpid());
}

} // namespace

void install_fork_handlers()
{
    teams_process.store(::getpid());
    ::pthread_atfork(before_fork, nullptr, in_child);
}

bool runtime_teams_usable()
{
    return teams_process.load() == ::getpid();
}

} // namespace fracenhance::python
