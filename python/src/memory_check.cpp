/*
 * Compares the bytes an enhancement will hold at its peak with the memory this process may still
 * take, and raises MemoryError when they do not fit. A caller passes enhancement_need's result to
 * check_memory before the samples are read. The amount available comes from the system or, in
 * tests, from texts kept in one static record.
 */
#include "memory_check.hpp"

#include "arrays.hpp"

#include "resource_limits/resource_limits.hpp"
#include "run_pipeline/memory_gate.hpp"

#include <omp.h>

namespace fracenhance::python {

namespace {

// The fixture readings of the tests, set and read with the GIL held.
struct MemoryReadings {
    bool fixed = false;
    std::optional<std::string> meminfo, self_cgroup;
    std::string cgroup_root;
};

MemoryReadings& readings()
{
    static MemoryReadings r;
    return r;
}

std::uint64_t available_memory()
{
    const MemoryReadings& r = readings();
    return r.fixed ? limits::memory_available_from(r.meminfo, r.self_cgroup, r.cgroup_root)
                   : limits::memory_available();
}

} // namespace

std::uint64_t enhancement_need(std::int32_t width, std::int32_t height, bool adaptive, int depth,
                               std::optional<int> team)
{
    // Widened before the product: 65536 x 65536 pixels would overflow 32 bits.
    const std::int64_t pixels = std::int64_t{width} * height;
    // 16-bit results take a second byte a pixel.
    const std::uint64_t words = depth == 16 ? static_cast<std::uint64_t>(pixels) : 0;
    return limits::run_memory_need(pixels, adaptive) +
           limits::thread_memory_need(width, team ? *team : omp_get_max_threads(), adaptive) + words;
}

void check_memory(std::uint64_t need)
{
    const std::uint64_t available = available_memory();
    // A reading of 0 stands for unknown, so the call goes ahead.
    if (available == 0 || need <= available)
        return;
    std::string line = cli::not_enough_memory_line(need, available);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    memory_error(line);
}

void set_memory_readings(std::optional<std::string> meminfo, std::optional<std::string> self_cgroup,
                         std::optional<std::string> cgroup_root)
{
    MemoryReadings& r = readings();
    // One fixture is enough to leave the system's readings; a meminfo or self_cgroup not given is
    // then passed on as absent.
    r.fixed = meminfo || self_cgroup || cgroup_root;
    r.meminfo = std::move(meminfo);
    r.self_cgroup = std::move(self_cgroup);
    r.cgroup_root = cgroup_root.value_or("/sys/fs/cgroup");
}

} // namespace fracenhance::python
