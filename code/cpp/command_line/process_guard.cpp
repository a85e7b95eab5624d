#include "command_line/process_guard.hpp"

#include "file_io/interrupt_cleanup.hpp"
#include "resource_limits/resource_limits.hpp"

#include <omp.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fracenhance::cli {

namespace {

// Under an address-space limit (ulimit -v), glibc's per-thread malloc
// arenas are a hazard: each reserves 64 MiB of address space the first time
// a thread allocates, so a team's threads starting and allocating can take
// the room that the runtime's next thread needs for its stack, and the
// runtime then ends the process ("Thread creation failed") whatever the
// image needs. One arena per GiB of the limit keeps that reservation small
// beside it; an unlimited process keeps glibc's default.
void fit_malloc_arenas_to_address_space()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    const rlim_t arenas = limit.rlim_cur >> 30;
    ::mallopt(M_ARENA_MAX, arenas < 1 ? 1 : arenas > 64 ? 64 : static_cast<int>(arenas));
}

} // namespace

ProcessStart guard_process()
{
    fit_malloc_arenas_to_address_space();
    ProcessStart start;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        start.closed_standard |= 1u << fd;
        // open takes the lowest free descriptor: this one.
        if (::open("/dev/null", O_RDWR) == fd && fd == STDOUT_FILENO)
            start.stdout_was_closed = true;
    }
    ::signal(SIGXFSZ, SIG_IGN);
    io::install_interrupt_cleanup();
    // Before any parallel region, so that every report prints this team.
    const int requested = omp_get_max_threads();
    const int team = limits::thread_team_cap(requested, omp_get_thread_limit(), limits::affinity_cpu_count());
    if (team != requested)
        omp_set_num_threads(team);
    return start;
}

int finish_report(const ProcessStart& start, int status)
{
    if (status != 0)
        return status;
    int error = 0;
    errno = 0;
    if (std::fflush(stdout) != 0)
        error = errno != 0 ? errno : EIO;
    else if (std::ferror(stdout))
        error = EIO; // an earlier write failed; its reason is gone
    else if (start.stdout_was_closed)
        error = EBADF;
    else if (::close(STDOUT_FILENO) != 0 && errno != EINTR)
        error = errno;
    if (error == 0)
        return 0;
    std::fprintf(stderr, "Failed to write report: %s\n", std::strerror(error));
    return 1;
}

} // namespace fracenhance::cli
