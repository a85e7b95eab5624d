/*
 * Lets images run side by side while their memory needs fit together, in order of arrival. admit
 * takes a ticket and sleeps until its turn, then joins the running images or waits for room. An
 * image is refused only when nothing else runs and it still does not fit. resize and release
 * adjust the reserved sum and wake the waiters.
 */
#include "run_pipeline/memory_gate.hpp"

#include "resource_limits/resource_limits.hpp"

#include <cstdio>

namespace fracenhance::cli {

bool admit(MemoryGate& gate, std::uint64_t need, std::string& message)
{
    return admit(gate, need, need, message);
}

bool admit(MemoryGate& gate, std::uint64_t need, std::uint64_t alone_need, std::string& message)
{
    std::unique_lock<std::mutex> lock(gate.mutex);
    const std::uint64_t ticket = gate.next_ticket++;
    bool admitted = false;
    gate.changed.wait(lock, [&] {
        if (gate.serving != ticket)
            return false;
        if (gate.running == 0) {
            // Alone, the image meets the same check as a single run.
            gate.available = gate.read_available ? gate.read_available() : limits::memory_available();
            admitted = gate.available == 0 || alone_need <= gate.available;
            return true;
        }
        // With 1000 available and 600 reserved, a need of 300 joins at once, while 500 waits.
        admitted = gate.available == 0 || gate.reserved + need <= gate.available;
        return admitted;
    });
    // A refusal passes the turn on too, or later tickets would wait forever.
    ++gate.serving;
    if (admitted) {
        ++gate.running;
        gate.reserved += need;
    } else {
        message = not_enough_memory_line(alone_need, gate.available);
    }
    gate.changed.notify_all();
    return admitted;
}

void resize(MemoryGate& gate, std::uint64_t held, std::uint64_t need)
{
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        gate.reserved = gate.reserved - held + need;
    }
    gate.changed.notify_all();
}

void release(MemoryGate& gate, std::uint64_t need)
{
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        --gate.running;
        gate.reserved -= need;
    }
    gate.changed.notify_all();
}

std::string not_enough_memory_line(std::uint64_t need, std::uint64_t available)
{
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    char line[160];
    // Need rounds up and available down, so a refusal never shows equal figures.
    std::snprintf(line, sizeof line,
                  "Not enough memory: the run needs %llu MiB, the system has %llu MiB available\n",
                  static_cast<unsigned long long>((need + mib - 1) / mib),
                  static_cast<unsigned long long>(available / mib));
    return line;
}

} // namespace fracenhance::cli
