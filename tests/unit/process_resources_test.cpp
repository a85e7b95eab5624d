// The resource rules read from the system: cgroup memory limits (from a
// fixture tree, and from a real cgroup where one can be made), the cgroup
// CPU quota, the machine's load and the cap on the thread team.
#include "resource_limits/resource_limits.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace fracenhance::limits;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

void put(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

struct FixtureTree {
    FixtureTree()
    {
        char name[] = "/tmp/fracenhance-cgroup-XXXXXX";
        root = ::mkdtemp(name);
    }
    ~FixtureTree() { fs::remove_all(root); }
    fs::path root;
};

TEST(CgroupHeadroom, LeastOfTheOwnCgroupAndEveryAncestor)
{
    const FixtureTree tree;
    const fs::path v2 = tree.root / "job" / "step";
    // The parent's limit is the tighter one; the own cgroup has none.
    put(tree.root / "job" / "memory.max", std::to_string(300 * kMiB) + "\n");
    put(tree.root / "job" / "memory.current", std::to_string(100 * kMiB) + "\n");
    put(tree.root / "job" / "memory.stat", "anon 1\ninactive_file " + std::to_string(20 * kMiB) + "\nactive_file 5\n");
    put(v2 / "memory.max", "max\n");
    put(v2 / "memory.current", std::to_string(50 * kMiB) + "\n");
    EXPECT_EQ(cgroup_headroom("0::/job/step\n", tree.root.string()), 220 * kMiB);

    // A tighter own limit wins; a cgroup above its limit has no room left.
    put(v2 / "memory.max", std::to_string(80 * kMiB) + "\n");
    EXPECT_EQ(cgroup_headroom("0::/job/step\n", tree.root.string()), 30 * kMiB);
    put(v2 / "memory.current", std::to_string(90 * kMiB) + "\n");
    EXPECT_EQ(cgroup_headroom("0::/job/step\n", tree.root.string()), 0u);

    // No limit anywhere, or no cgroup files at all.
    EXPECT_EQ(cgroup_headroom("0::/elsewhere\n", tree.root.string()), kNoLimit);
    EXPECT_EQ(cgroup_headroom("", tree.root.string()), kNoLimit);
}

TEST(CgroupHeadroom, VersionOneMemoryHierarchyAndHybridMounts)
{
    const FixtureTree tree;
    const fs::path v1 = tree.root / "memory" / "slurm" / "job_7";
    put(v1 / "memory.limit_in_bytes", std::to_string(512 * kMiB) + "\n");
    put(v1 / "memory.usage_in_bytes", std::to_string(200 * kMiB) + "\n");
    put(v1 / "memory.stat", "cache 9\ntotal_inactive_file " + std::to_string(8 * kMiB) + "\n");
    // The root of v1 reports a huge number for "no limit".
    put(tree.root / "memory" / "memory.limit_in_bytes", "9223372036854771712\n");
    put(tree.root / "memory" / "memory.usage_in_bytes", std::to_string(900 * kMiB) + "\n");
    const std::string self = "12:pids:/slurm/job_7\n4:cpu,memory:/slurm/job_7\n0::/\n";
    EXPECT_EQ(cgroup_headroom(self, tree.root.string()), 320 * kMiB);

    // A v2 limit under the "unified" mount of a hybrid system counts too.
    put(tree.root / "unified" / "user" / "memory.max", std::to_string(64 * kMiB) + "\n");
    put(tree.root / "unified" / "user" / "memory.current", std::to_string(4 * kMiB) + "\n");
    EXPECT_EQ(cgroup_headroom("4:memory:/slurm/job_7\n0::/user\n", tree.root.string()), 60 * kMiB);
}

// A real cgroup v2 child with a memory limit, where this machine lets the
// test make one: the figure the tool checks against follows the limit.
TEST(CgroupHeadroom, RealCgroupLimitIsSeen)
{
    std::ifstream self_file("/proc/self/cgroup");
    std::string self, line;
    while (std::getline(self_file, line))
        if (line.rfind("0::", 0) == 0)
            self = line.substr(3);
    const fs::path parent = fs::path("/sys/fs/cgroup") / fs::path(self).relative_path();
    std::ifstream controllers(parent / "cgroup.subtree_control");
    std::string enabled((std::istreambuf_iterator<char>(controllers)), std::istreambuf_iterator<char>());
    if (self.empty() || enabled.find("memory") == std::string::npos)
        GTEST_SKIP() << "no cgroup v2 memory controller to make a child with";
    const fs::path child = parent / ("fracenhance-test-" + std::to_string(::getpid()));
    std::error_code error;
    if (!fs::create_directory(child, error))
        GTEST_SKIP() << "cannot make a cgroup here: " << error.message();
    put(child / "memory.max", std::to_string(256 * kMiB));
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::ofstream(child / "cgroup.procs") << "0";
        const std::uint64_t available = memory_available();
        ::_exit(available > 0 && available <= 256 * kMiB ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove(child, error);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ThreadTeamCap, OrdinaryRequestsStayAndHugeOnesAreCapped)
{
    const struct {
        int requested, thread_limit, cpus, team;
    } cases[] = {
        {1, 1 << 30, 2, 1},        {15, 1 << 30, 15, 15},      {256, 1 << 30, 2, 256},
        {257, 1 << 30, 2, 256},    {100000, 1 << 30, 2, 256},  {100000, 1 << 30, 64, 512},
        {100000, 300, 64, 300},    {8, 4, 64, 4},              {100000, 1 << 30, 0, 256},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thread_team_cap(c.requested, c.thread_limit, c.cpus), c.team)
            << c.requested << " requested, limit " << c.thread_limit << ", " << c.cpus << " CPUs";
    EXPECT_GE(affinity_cpu_count(), 1);
}

TEST(CgroupCpuQuota, LeastQuotaOfBothVersionsAlongThePath)
{
    const FixtureTree tree;
    const std::string root = tree.root.string();
    // Version 2: the own cgroup has none, an ancestor grants 2.5 CPUs.
    put(tree.root / "job" / "cpu.max", "250000 100000\n");
    put(tree.root / "job" / "step" / "cpu.max", "max 100000\n");
    EXPECT_DOUBLE_EQ(cgroup_cpu_quota("0::/job/step\n", root), 2.5);
    put(tree.root / "job" / "step" / "cpu.max", "50000 100000\n");
    EXPECT_DOUBLE_EQ(cgroup_cpu_quota("0::/job/step\n", root), 0.5);
    // Version 1, under either mount name of the controller; -1 is none.
    put(tree.root / "cpu,cpuacct" / "slurm" / "cpu.cfs_quota_us", "300000\n");
    put(tree.root / "cpu,cpuacct" / "slurm" / "cpu.cfs_period_us", "100000\n");
    put(tree.root / "cpu,cpuacct" / "cpu.cfs_quota_us", "-1\n");
    put(tree.root / "cpu,cpuacct" / "cpu.cfs_period_us", "100000\n");
    EXPECT_DOUBLE_EQ(cgroup_cpu_quota("3:cpu,cpuacct:/slurm\n0::/\n", root), 3.0);
    // No quota anywhere, a controller line of another kind, nothing readable.
    EXPECT_EQ(cgroup_cpu_quota("0::/elsewhere\n", root), 0.0);
    EXPECT_EQ(cgroup_cpu_quota("4:memory:/slurm\n", root), 0.0);
    EXPECT_EQ(cgroup_cpu_quota("", root), 0.0);
}

TEST(RunningTasks, FourthFieldOfTheLoadAverage)
{
    EXPECT_EQ(parse_running_tasks("0.52 0.58 0.59 9/1123 44171\n"), 9);
    EXPECT_EQ(parse_running_tasks("1.00 1.00 1.00 0/10 7\n"), 0);
    EXPECT_EQ(parse_running_tasks("garbage"), -1);
    EXPECT_GE(running_tasks(), 1); // this test itself runs
}

TEST(StartableTasks, CountsUpToWhatIsWanted)
{
    EXPECT_EQ(startable_tasks(0), 0);
    EXPECT_EQ(startable_tasks(5), 5);
}

} // namespace
