// Lets an image start only when the memory it needs fits beside the images
// already running, so that running several at once never invites the OOM
// killer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace fracenhance::cli {

// Shared by the jobs of one run. Images are admitted in the order they
// arrive: one that waits for memory holds back the later ones, so a large
// image is not starved by a stream of small ones.
struct MemoryGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next_ticket = 0, serving = 0;
    int running = 0;
    std::uint64_t reserved = 0;
    // What the system had available when the first of the running images
    // started (0: unknown, no limit). The running images' reservations
    // are taken from it, not from a fresh reading, which already lacks
    // the pages they have touched.
    std::uint64_t available = 0;
    // Reads what the system has available; limits::memory_available when
    // null. Tests fix it, so that other processes cannot move the figure.
    std::uint64_t (*read_available)() = nullptr;
};

// Waits until need bytes fit beside the running images and reserves them.
// An image that would run alone is judged by alone_need instead (what a
// single run of it is checked against) and admitted when that fits, so
// that no image is refused at several jobs that one job would run: need
// only decides how long it waits. False, with the "Not enough memory: ..."
// line of alone_need in message, when alone_need does not fit with
// nothing else running.
bool admit(MemoryGate& gate, std::uint64_t need, std::uint64_t alone_need, std::string& message);
// The same with alone_need = need.
bool admit(MemoryGate& gate, std::uint64_t need, std::string& message);

// Changes an admitted image's reservation from held to need (less, once
// its peak has passed), letting waiting images in.
void resize(MemoryGate& gate, std::uint64_t held, std::uint64_t need);

// Returns what admit reserved.
void release(MemoryGate& gate, std::uint64_t need);

// "Not enough memory: the run needs N MiB, the system has M MiB available\n"
std::string not_enough_memory_line(std::uint64_t need, std::uint64_t available);

} // namespace fracenhance::cli
