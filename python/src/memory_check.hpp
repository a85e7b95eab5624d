// The tool's memory pre-check for the calls that enhance: before any plane
// is allocated, what the call will hold at its peak is set against what
// this process may still take (MemAvailable, the headroom of its memory
// cgroups, its address-space limits), so that a call too large for the
// machine raises MemoryError instead of inviting the kernel's OOM killer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fracenhance::python {

// The peak of an enhancement of a width x height image at depth 8 or 16 on
// a team of that many threads (the runtime's default when empty).
std::uint64_t enhancement_need(std::int32_t width, std::int32_t height, bool adaptive, int depth,
                               std::optional<int> team);

// MemoryError with the tool's "Not enough memory: ..." line when need does
// not fit; nothing when it fits or nothing is known of the memory.
void check_memory(std::uint64_t need);

// Points the memory reading at fixture texts of /proc/meminfo and
// /proc/self/cgroup and a fixture cgroup tree; all empty: the system's own
// again. For the tests.
void set_memory_readings(std::optional<std::string> meminfo, std::optional<std::string> self_cgroup,
                         std::optional<std::string> cgroup_root);

} // namespace fracenhance::python
