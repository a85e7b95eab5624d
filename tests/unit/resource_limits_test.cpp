/*
 * Checks that the parser of /proc/meminfo text turns the MemAvailable figure from kB into bytes,
 * and gives 0 when the key or its number is missing.
 */
#include "resource_limits/resource_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace fracenhance::limits;

namespace {

TEST(MemoryAvailable, ReadsMemAvailableOnlyAsAWholeKey)
{
    // 2048 kB becomes 2,097,152 bytes.
    EXPECT_EQ(parse_mem_available("MemTotal:       100 kB\nMemFree:  5 kB\nMemAvailable:   2048 kB\n"),
              std::uint64_t{2048} << 10);
    EXPECT_EQ(parse_mem_available("MemAvailable: 7 kB"), std::uint64_t{7} << 10);
    EXPECT_EQ(parse_mem_available("XMemAvailable: 7 kB\n"), 0u);
    EXPECT_EQ(parse_mem_available("MemAvailable: lots\n"), 0u);
    EXPECT_EQ(parse_mem_available(""), 0u);
    EXPECT_GT(memory_available(), 0u) << "this machine has /proc/meminfo";
}

} // namespace
