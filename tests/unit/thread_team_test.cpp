// How the default team follows the machine's load and quota, and how jobs
// and threads shrink to the tasks a process may still start.
#include "run_pipeline/thread_team.hpp"

#include <gtest/gtest.h>

using namespace fracenhance::cli;

namespace {

TEST(TeamForLoad, TheFreeCpusThenAThreadPerBusyTask)
{
    const struct {
        int cpus, quota, running;
        int team;
        const char* reason;
    } cases[] = {
        // Idle: every CPU; the caller is one of the running tasks.
        {15, 0, 1, 15, "all 15 CPUs free"},
        {15, 0, 0, 15, "all 15 CPUs free"},
        // Load beside it: the free CPUs while half are free, then as many
        // threads as busy tasks, every usable CPU at most.
        {15, 0, 3, 13, "13 of 15 CPUs free"},
        {15, 0, 8, 8, "8 of 15 CPUs free"},
        {15, 0, 10, 9, "6 of 15 CPUs free, a thread per busy task"},
        {15, 0, 15, 14, "1 of 15 CPUs free, a thread per busy task"},
        {15, 0, 31, 15, "0 of 15 CPUs free, a thread per CPU"},
        {15, 0, 50, 15, "0 of 15 CPUs free, a thread per CPU"},
        // A quota below the mask, rounded up to whole CPUs by the caller.
        {15, 2, 1, 2, "all 2 CPUs of the cgroup quota free"},
        // Two CPUs of a loaded machine: the load counts as if on them.
        {2, 0, 2, 1, "1 of 2 CPUs free"},
        {2, 0, 8, 2, "0 of 2 CPUs free, a thread per CPU"},
        {2, 0, 1, 2, "all 2 CPUs free"},
        {1, 0, 40, 1, "0 of 1 CPU free, a thread per CPU"},
        // The load unknown: every CPU.
        {15, 0, -1, 15, "all 15 CPUs, the load unknown"},
    };
    for (const auto& c : cases) {
        const TeamChoice team = team_for_load(c.cpus, c.quota, c.running);
        EXPECT_EQ(team.threads, c.team) << c.cpus << " CPUs, quota " << c.quota << ", " << c.running << " running";
        EXPECT_EQ(team.reason, c.reason);
    }
}

TEST(FitJobsToTasks, ThreadsThenJobsShrinkToWhatCanStart)
{
    const struct {
        int jobs, threads, startable;
        int fit_jobs, fit_threads;
        bool capped;
    } cases[] = {
        // Room for everything: unchanged, jobs above threads included.
        {1, 15, 1000, 1, 15, false},
        {30, 2, 1000, 30, 2, false},
        // One job: its team and a decoder child.
        {1, 15, 5, 1, 4, true},
        // Several: each a thread, a loader and a decoder; threads beyond.
        {4, 15, 20, 4, 12, true},
        {30, 2, 5, 1, 2, true},
        {10, 10, 29, 9, 10, true},
        // Nothing can start: one job on its own thread still runs.
        {8, 8, 0, 1, 1, true},
    };
    for (const auto& c : cases) {
        const JobTeams fit = fit_jobs_to_tasks(c.jobs, c.threads, c.startable);
        EXPECT_EQ(fit.jobs, c.fit_jobs) << c.jobs << " jobs, " << c.threads << " threads, " << c.startable;
        EXPECT_EQ(fit.threads, c.fit_threads) << c.jobs << " jobs, " << c.threads << " threads, " << c.startable;
        EXPECT_EQ(fit.capped, c.capped);
    }
}

} // namespace
