// The OpenMP team of a run: how many threads, and starting them early.
#pragma once

#include <string>

namespace fracenhance::cli {

// A team size and why it has that size, for the -v note.
struct TeamChoice {
    int threads = 1;
    std::string reason;
    bool reduced = false; // fewer threads or jobs than the run was given
};

// The team a run takes when no count was requested, from what the machine
// offers now: cpus in the affinity mask, quota (the cgroup's CPU quota in whole
// CPUs, 0 for none), running (tasks running or ready on the whole machine, the
// caller included; negative when unknown), all counted as if on the usable
// CPUs. The usable CPUs that the other tasks leave free while they are at least
// half of them; under more load as many threads as the busy tasks, the usable
// CPUs at most, which the scheduler grants about half the CPUs when it weighs
// each thread alike. Measured on 15 CPUs beside 14 and 30 busy processes of the
// same session, with the runtime's brief waits: whole runs took 1.4 to 1.55
// times as long with 8 or 5 threads as with 15; beside busy processes of other
// sessions (the kernel then shares the CPUs between sessions first, autogroup)
// every team from 1 to 15 threads took about the same, 15 up to a quarter
// longer.
TeamChoice team_for_load(int cpus, int quota, int running);

// True when OMP_NUM_THREADS asks for a team: it is then obeyed as it is.
bool team_requested();

// Jobs and threads (in all) that fit the tasks this process can still
// start (startable): each job's team, its job thread among them, its
// decoder child and, with several jobs, its loader process count. The most
// jobs that fit with a thread each, then as many threads as fit beside
// them; at least one of each, even when nothing more can start.
struct JobTeams {
    int jobs = 1;
    int threads = 1; // in all, shared by the jobs as job_threads does
    bool capped = false;
};
JobTeams fit_jobs_to_tasks(int jobs, int threads, int startable);

// The team a run of threads (what the runtime gives, OMP_NUM_THREADS and
// the CPU cap applied) takes: threads itself when requested, else
// team_for_load on this machine now, never above threads.
TeamChoice machine_team(int threads, bool requested);

// Caps jobs and team (the threads of all jobs) to the tasks this process
// can still start, asked of the kernel before any team exists: the runtime
// ends the process when it cannot start a team's thread.
void cap_to_tasks(int& jobs, TeamChoice& team);

// The team of one whole run (the classic forms): machine_team, then
// cap_to_tasks for one job, set as the runtime's team. Returns the choice.
TeamChoice size_thread_team();

// Starts the calling thread's OpenMP team while memory is still plentiful:
// a team first created inside the enhancement, with the big buffers already
// allocated, can fail for want of address space for its stacks, and the
// runtime then ends the process with its own message.
void start_thread_team();

} // namespace fracenhance::cli
