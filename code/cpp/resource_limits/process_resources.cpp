// What the system grants this process: memory under every limit that can
// end it, and the CPUs it may run on.
#include "resource_limits/resource_limits.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace fracenhance::limits {

namespace {

std::optional<std::string> read_text(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return std::nullopt;
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);
    return text;
}

// A byte count as the cgroup files write it; "max" and anything else that
// is not a number is no limit.
std::uint64_t read_bytes(const std::string& path)
{
    const std::optional<std::string> text = read_text(path);
    if (!text)
        return kNoLimit;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
    if (end == text->c_str() || errno == ERANGE)
        return kNoLimit;
    return static_cast<std::uint64_t>(value);
}

// The value of a "key value" line of a memory.stat file, 0 when absent.
std::uint64_t stat_value(const std::string& path, const std::string& key)
{
    std::istringstream lines(read_text(path).value_or(std::string()));
    std::string name;
    unsigned long long value = 0;
    while (lines >> name >> value)
        if (name == key)
            return static_cast<std::uint64_t>(value);
    return 0;
}

// limit - usage + reclaimable, kNoLimit without a limit.
std::uint64_t headroom(std::uint64_t limit, std::uint64_t usage, std::uint64_t reclaimable)
{
    if (limit == kNoLimit)
        return kNoLimit;
    if (usage == kNoLimit)
        usage = 0;
    const std::uint64_t charged = usage - std::min(usage, reclaimable);
    return limit > charged ? limit - charged : 0;
}

// The least headroom of the cgroup at path below root and of each of its
// ancestors up to root itself, with the given file names.
std::uint64_t least_along_path(const std::string& root, std::string path, const char* limit_file,
                               const char* usage_file, const char* inactive_key)
{
    std::uint64_t least = kNoLimit;
    while (true) {
        const std::string dir = root + path;
        const std::uint64_t limit = read_bytes(dir + "/" + limit_file);
        if (limit != kNoLimit)
            least = std::min(least, headroom(limit, read_bytes(dir + "/" + usage_file),
                                             stat_value(dir + "/memory.stat", inactive_key)));
        if (path.empty() || path == "/")
            return least;
        const std::size_t slash = path.find_last_of('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

// The soft limit of resource, kNoLimit when it has none.
std::uint64_t soft_limit(int resource)
{
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kNoLimit;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Fields of /proc/self/statm in bytes: total mapped (0) and data (5).
bool statm_bytes(std::uint64_t& mapped, std::uint64_t& data)
{
    const std::optional<std::string> text = read_text("/proc/self/statm");
    unsigned long long fields[6] = {};
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!text || page <= 0 ||
        std::sscanf(text->c_str(), "%llu %llu %llu %llu %llu %llu", &fields[0], &fields[1], &fields[2], &fields[3],
                    &fields[4], &fields[5]) != 6)
        return false;
    mapped = fields[0] * static_cast<std::uint64_t>(page);
    data = fields[5] * static_cast<std::uint64_t>(page);
    return true;
}

// One line of /proc/self/cgroup, "hierarchy-id:controllers:path": the
// version 2 hierarchy (id 0, no controllers), or a version 1 hierarchy with
// its controllers.
struct CgroupLine {
    bool unified = false;
    std::string controllers, path;
    bool has(const char* controller) const
    {
        return ("," + controllers + ",").find("," + std::string(controller) + ",") != std::string::npos;
    }
};

std::vector<CgroupLine> cgroup_lines(const std::string& self_cgroup)
{
    std::vector<CgroupLine> parsed;
    std::istringstream lines(self_cgroup);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        CgroupLine entry;
        entry.controllers = line.substr(first + 1, second - first - 1);
        entry.path = line.substr(second + 1);
        entry.unified = line.compare(0, first, "0") == 0 && entry.controllers.empty();
        parsed.push_back(entry);
    }
    return parsed;
}

} // namespace

std::uint64_t cgroup_headroom(const std::string& self_cgroup, const std::string& cgroup_root)
{
    std::uint64_t least = kNoLimit;
    for (const CgroupLine& entry : cgroup_lines(self_cgroup)) {
        if (entry.unified) {
            for (const char* mount : {"", "/unified"})
                least = std::min(least, least_along_path(cgroup_root + mount, entry.path, "memory.max",
                                                         "memory.current", "inactive_file"));
        } else if (entry.has("memory")) {
            least = std::min(least, least_along_path(cgroup_root + "/memory", entry.path, "memory.limit_in_bytes",
                                                     "memory.usage_in_bytes", "total_inactive_file"));
        }
    }
    return least;
}

std::uint64_t mapped_address_space()
{
    std::uint64_t mapped = 0, data = 0;
    return statm_bytes(mapped, data) ? mapped : 0;
}

std::uint64_t rlimit_headroom()
{
    const std::uint64_t address_space = soft_limit(RLIMIT_AS);
    const std::uint64_t data_limit = soft_limit(RLIMIT_DATA);
    if (address_space == kNoLimit && data_limit == kNoLimit)
        return kNoLimit;
    std::uint64_t mapped = 0, data = 0;
    if (!statm_bytes(mapped, data))
        return kNoLimit;
    return std::min(headroom(address_space, mapped, 0), headroom(data_limit, data, 0));
}

std::uint64_t memory_available_from(const std::optional<std::string>& meminfo,
                                    const std::optional<std::string>& self_cgroup, const std::string& cgroup_root)
{
    const std::uint64_t system = meminfo ? parse_mem_available(*meminfo) : 0;
    const std::uint64_t least =
        std::min({system > 0 ? system : kNoLimit, self_cgroup ? cgroup_headroom(*self_cgroup, cgroup_root) : kNoLimit,
                  rlimit_headroom()});
    return least == kNoLimit ? 0 : std::max<std::uint64_t>(least, 1);
}

std::uint64_t memory_available()
{
    return memory_available_from(read_text("/proc/meminfo"), read_text("/proc/self/cgroup"), "/sys/fs/cgroup");
}

int affinity_cpu_count()
{
    // Masks of growing size, for machines with more CPUs than cpu_set_t holds.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
        if (!set)
            return 1;
        const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
        const bool got = ::sched_getaffinity(0, size, set) == 0;
        const int count = got ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got)
            return std::max(count, 1);
        if (errno != EINVAL)
            return 1;
    }
    return 1;
}

namespace {

// CPUs that a quota of quota microseconds every period grants; 0 for none
// ("max", -1, unreadable).
double quota_cpus(const std::string& quota, const std::string& period)
{
    char* end = nullptr;
    const double q = std::strtod(quota.c_str(), &end);
    if (end == quota.c_str() || !(q > 0.0))
        return 0.0;
    const double p = std::strtod(period.c_str(), &end);
    return end != period.c_str() && p > 0.0 ? q / p : 0.0;
}

// The first count words of a file, fewer when it cannot be read.
std::vector<std::string> words_of(const std::string& path, std::size_t count)
{
    std::istringstream in(read_text(path).value_or(std::string()));
    std::vector<std::string> words;
    for (std::string word; words.size() < count && in >> word;)
        words.push_back(word);
    return words;
}

// The least quota of the cgroup at path below root and of its ancestors.
template <class QuotaOf>
double least_quota_along_path(const std::string& root, std::string path, const QuotaOf& quota_of)
{
    double least = 0.0;
    while (true) {
        const double cpus = quota_of(root + path);
        if (cpus > 0.0 && (least == 0.0 || cpus < least))
            least = cpus;
        if (path.empty() || path == "/")
            return least;
        const std::size_t slash = path.find_last_of('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

} // namespace

double cgroup_cpu_quota(const std::string& self_cgroup, const std::string& cgroup_root)
{
    double least = 0.0;
    const auto take = [&](double cpus) {
        if (cpus > 0.0 && (least == 0.0 || cpus < least))
            least = cpus;
    };
    for (const CgroupLine& entry : cgroup_lines(self_cgroup)) {
        const std::string& path = entry.path;
        if (entry.unified) {
            // Version 2: cpu.max holds "QUOTA PERIOD", QUOTA "max" for none.
            for (const char* mount : {"", "/unified"})
                take(least_quota_along_path(cgroup_root + mount, path, [](const std::string& dir) {
                    const std::vector<std::string> w = words_of(dir + "/cpu.max", 2);
                    return w.size() == 2 ? quota_cpus(w[0], w[1]) : 0.0;
                }));
        } else if (entry.has("cpu")) {
            // Version 1: the quota and the period in two files, -1 for none;
            // the controller is often mounted as "cpu,cpuacct".
            for (const char* mount : {"/cpu", "/cpu,cpuacct"})
                take(least_quota_along_path(cgroup_root + mount, path, [](const std::string& dir) {
                    const std::vector<std::string> q = words_of(dir + "/cpu.cfs_quota_us", 1);
                    const std::vector<std::string> p = words_of(dir + "/cpu.cfs_period_us", 1);
                    return q.size() == 1 && p.size() == 1 ? quota_cpus(q[0], p[0]) : 0.0;
                }));
        }
    }
    return least;
}

int cpu_quota_count()
{
    const std::optional<std::string> self_cgroup = read_text("/proc/self/cgroup");
    const double quota = self_cgroup ? cgroup_cpu_quota(*self_cgroup, "/sys/fs/cgroup") : 0.0;
    // A quota of 1.5 CPUs keeps two threads busy three quarters of the time.
    return quota > 0.0 ? std::max(1, static_cast<int>(std::ceil(quota - 1e-9))) : 0;
}

int parse_running_tasks(const std::string& loadavg)
{
    // "0.50 0.40 0.30 RUNNING/TOTAL LAST_PID"
    double one = 0, five = 0, fifteen = 0;
    int running = 0, total = 0;
    if (std::sscanf(loadavg.c_str(), "%lf %lf %lf %d/%d", &one, &five, &fifteen, &running, &total) != 5)
        return -1;
    return std::max(running, 0);
}

int running_tasks()
{
    const std::optional<std::string> text = read_text("/proc/loadavg");
    return text ? parse_running_tasks(*text) : -1;
}

namespace {

// The probe's threads wait here until every one was started or one failed.
struct ProbeGate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t opened = PTHREAD_COND_INITIALIZER;
    bool open = false;
};

void* wait_at_gate(void* argument)
{
    auto* gate = static_cast<ProbeGate*>(argument);
    pthread_mutex_lock(&gate->mutex);
    while (!gate->open)
        pthread_cond_wait(&gate->opened, &gate->mutex);
    pthread_mutex_unlock(&gate->mutex);
    return nullptr;
}

} // namespace

int startable_tasks(int wanted)
{
    ProbeGate gate;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    // The smallest stack: the probe counts tasks, not memory.
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(std::max(wanted, 0)));
    while (static_cast<int>(started.size()) < wanted) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, wait_at_gate, &gate) != 0)
            break;
        started.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    pthread_mutex_lock(&gate.mutex);
    gate.open = true;
    pthread_cond_broadcast(&gate.opened);
    pthread_mutex_unlock(&gate.mutex);
    for (const pthread_t thread : started)
        pthread_join(thread, nullptr);
    return static_cast<int>(started.size());
}

int process_thread_count()
{
    std::istringstream lines(read_text("/proc/self/status").value_or(std::string()));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::max(1, std::atoi(line.c_str() + 8));
    return 1;
}

bool task_count_limited()
{
    // The kernel counts the tasks of every real user but root against
    // RLIMIT_NPROC; a limit in the tens of thousands is the system's
    // default, which no run of this tool comes near.
    const std::uint64_t limit = soft_limit(RLIMIT_NPROC);
    return ::getuid() != 0 && limit != kNoLimit && limit < (std::uint64_t{1} << 16);
}

} // namespace fracenhance::limits
