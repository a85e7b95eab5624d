#include "file_io/interrupt_cleanup.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace fracenhance::io {

namespace {

constexpr int kInterruptSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The tool's only process-wide state: a signal handler is called with the
// signal number alone, so what it must undo has to be where it can reach
// it. Lock-free atomics are safe to read in a handler; a batch writes and
// decodes several images at once, hence a slot per image in flight (one
// beyond the last slot is simply not cleaned up).
constexpr int kSlots = 64;
std::atomic<const char*> temporary_files[kSlots];
std::atomic<pid_t> decoder_children[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

template <class T>
int take_slot(std::atomic<T>* slots, T value, T empty)
{
    for (int i = 0; i < kSlots; ++i) {
        T expected = empty;
        if (slots[i].compare_exchange_strong(expected, value))
            return i;
    }
    return -1;
}

sigset_t interrupt_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterruptSignals)
        sigaddset(&set, signal);
    return set;
}

// Async-signal-safe throughout: kill, waitpid, unlink, signal, raise.
void on_interrupt(int signal)
{
    const int saved_errno = errno;
    for (std::atomic<pid_t>& slot : decoder_children) {
        const pid_t child = slot.exchange(0);
        if (child > 0) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    for (std::atomic<const char*>& slot : temporary_files)
        if (const char* path = slot.exchange(nullptr))
            ::unlink(path);
    // The signal stays blocked until the handler returns; then its default
    // action ends the process.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    errno = saved_errno;
}

} // namespace

void install_interrupt_cleanup()
{
    for (const int signal : kInterruptSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        // The other two wait while one is being handled.
        action.sa_mask = interrupt_set();
        ::sigaction(signal, &action, nullptr);
    }
}

void reset_interrupt_handling()
{
    for (const int signal : kInterruptSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == on_interrupt)
            ::signal(signal, SIG_DFL);
    }
    const sigset_t set = interrupt_set();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

InterruptsHeld::InterruptsHeld()
{
    const sigset_t set = interrupt_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsHeld::~InterruptsHeld()
{
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int note_temporary_file(const char* path)
{
    return take_slot<const char*>(temporary_files, path, nullptr);
}

void forget_temporary_file(int slot)
{
    if (slot >= 0)
        temporary_files[slot].store(nullptr);
}

int note_decoder_child(pid_t child)
{
    return take_slot<pid_t>(decoder_children, child, 0);
}

void forget_decoder_child(int slot)
{
    if (slot >= 0)
        decoder_children[slot].store(0);
}

} // namespace fracenhance::io
