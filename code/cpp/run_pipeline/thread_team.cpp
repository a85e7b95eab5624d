#include "run_pipeline/thread_team.hpp"

#include "file_io/interrupt_cleanup.hpp"
#include "resource_limits/resource_limits.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace fracenhance::cli {

namespace {

// The tasks beyond the calling thread that jobs images at once need with
// threads in all: each job's team (its job thread among them, a thread of
// its own when there are several jobs) and its decoder child, and with
// several jobs each job's loader process.
int tasks_needed(int jobs, int threads)
{
    threads = std::max(threads, jobs);
    return jobs == 1 ? threads + 1 : threads + 2 * jobs;
}

// The running tasks now: the middle of three looks, so that one task
// starting or ending at the moment does not decide.
int running_now()
{
    std::array<int, 3> looks{};
    for (int& look : looks)
        look = limits::running_tasks();
    std::sort(looks.begin(), looks.end());
    return looks[1];
}

} // namespace

TeamChoice team_for_load(int cpus, int quota, int running)
{
    const int usable = std::max(1, quota > 0 ? std::min(cpus, quota) : cpus);
    const std::string of = std::to_string(usable) + (usable == 1 ? " CPU" : " CPUs") +
                           (quota > 0 && quota < cpus ? " of the cgroup quota" : "");
    if (running < 0)
        return {usable, "all " + of + ", the load unknown"};
    // On a mask or quota smaller than the machine the load does not tell
    // which CPUs the other tasks hold, so they count as if on this
    // process's: should its CPUs in fact be free, the team below takes them
    // all anyway, and beside work on the same CPUs a smaller team would
    // lose most of them.
    const int busy = std::max(0, running - 1);
    const int free = usable - busy;
    if (free >= usable)
        return {usable, "all " + of + " free"};
    const std::string free_text = std::to_string(std::max(free, 0)) + " of " + of + " free";
    if (2 * free >= usable)
        return {free, free_text};
    // Under more load the scheduler weighs every thread alike, so a team
    // as large as the busy work beside it (the usable CPUs at most) gets
    // about half of them, and brief waits make its threads cheap when the
    // others hold a CPU. Fewer threads would get fewer CPUs.
    const int even = std::min(usable, busy);
    if (even >= usable)
        return {usable, free_text + ", a thread per CPU"};
    return {even, free_text + ", a thread per busy task"};
}

bool team_requested()
{
    const char* text = std::getenv("OMP_NUM_THREADS");
    return text && *text;
}

JobTeams fit_jobs_to_tasks(int jobs, int threads, int startable)
{
    jobs = std::max(jobs, 1);
    threads = std::max(threads, 1);
    if (tasks_needed(jobs, threads) <= startable)
        return {jobs, threads, false};
    // The most jobs that fit with one thread each, then as many of the
    // threads as fit beside them.
    for (int j = jobs; j > 1; --j) {
        const int room = startable - 2 * j;
        if (room >= j)
            return {j, std::max(j, std::min(threads, room)), true};
    }
    return {1, std::max(1, std::min(threads, startable - 1)), true};
}

TeamChoice machine_team(int threads, bool requested)
{
    if (requested)
        return {threads, "requested"};
    TeamChoice choice = team_for_load(limits::affinity_cpu_count(), limits::cpu_quota_count(), running_now());
    choice.reduced = choice.threads < threads;
    choice.threads = std::min(choice.threads, threads);
    return choice;
}

void cap_to_tasks(int& jobs, TeamChoice& team)
{
    if (!limits::task_count_limited())
        return;
    const int startable = limits::startable_tasks(tasks_needed(jobs, team.threads));
    const JobTeams fit = fit_jobs_to_tasks(jobs, team.threads, startable);
    if (!fit.capped)
        return;
    jobs = fit.jobs;
    team = {fit.threads, "only " + std::to_string(startable) + " more threads or processes can start", true};
}

TeamChoice size_thread_team()
{
    int jobs = 1;
    TeamChoice team = machine_team(omp_get_max_threads(), team_requested());
    cap_to_tasks(jobs, team);
    omp_set_num_threads(team.threads);
    return team;
}

void start_thread_team()
{
    // The team's threads inherit the mask of the thread that creates them:
    // with the interrupt signals blocked there, the main thread alone
    // handles them.
    const io::InterruptsHeld held;
    // The region does some work of its own, or a compiler may drop it.
    int members = 0;
#pragma omp parallel
    {
#pragma omp master
        members = omp_get_num_threads();
    }
    (void)members;
}

} // namespace fracenhance::cli
