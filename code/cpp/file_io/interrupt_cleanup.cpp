#include "file_io/interrupt_cleanup.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <cerrno>
#include <new>

namespace fracenhance::io {

namespace {

// SIGPIPE too: a reader that goes away (`| head -1`) ends the tool as
// surely as SIGTERM does.
constexpr int kInterruptSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

// The tool's only process-wide state: a signal handler is called with the
// signal number alone, so what it must undo has to be where it can reach
// it. Lock-free atomics are safe to read in a handler. A batch writes and
// decodes any number of images at once, so the slots come in chunks
// chained as they are needed; a chunk, once chained, is never freed, so
// that a handler walking the chain never meets freed memory.
constexpr int kChunkSlots = 64;

template <class T>
struct SlotChunk {
    std::atomic<T> slots[kChunkSlots];
    std::atomic<SlotChunk*> next;
    explicit SlotChunk(T empty)
    {
        for (std::atomic<T>& slot : slots)
            slot.store(empty);
        next.store(nullptr);
    }
};

SlotChunk<const char*> temporary_files{nullptr};
SlotChunk<pid_t> decoder_children{0};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<SlotChunk<pid_t>*>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// The index of a free slot now holding value, chaining a new chunk when
// all are taken; -1 only when no chunk can be allocated.
template <class T>
int take_slot(SlotChunk<T>& first, T value, T empty)
{
    int base = 0;
    for (SlotChunk<T>* chunk = &first;; base += kChunkSlots) {
        for (int i = 0; i < kChunkSlots; ++i) {
            T expected = empty;
            if (chunk->slots[i].compare_exchange_strong(expected, value))
                return base + i;
        }
        SlotChunk<T>* next = chunk->next.load();
        if (!next) {
            auto* fresh = new (std::nothrow) SlotChunk<T>(empty);
            if (!fresh)
                return -1;
            if (chunk->next.compare_exchange_strong(next, fresh))
                next = fresh;
            else
                delete fresh; // another thread chained one first: next is it
        }
        chunk = next;
    }
}

template <class T>
void clear_slot(SlotChunk<T>& first, int index, T empty)
{
    SlotChunk<T>* chunk = &first;
    for (; chunk && index >= kChunkSlots; index -= kChunkSlots)
        chunk = chunk->next.load();
    if (chunk && index >= 0)
        chunk->slots[index].store(empty);
}

// Calls undo with each value held, emptying its slot. Async-signal-safe.
template <class T, class Undo>
void undo_all(SlotChunk<T>& first, T empty, Undo undo)
{
    for (SlotChunk<T>* chunk = &first; chunk; chunk = chunk->next.load())
        for (std::atomic<T>& slot : chunk->slots) {
            const T value = slot.exchange(empty);
            if (value != empty)
                undo(value);
        }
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
    undo_all<pid_t>(decoder_children, 0, [](pid_t child) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    });
    undo_all<const char*>(temporary_files, nullptr, [](const char* path) { ::unlink(path); });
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
        // The others wait while one is being handled.
        action.sa_mask = interrupt_set();
        ::sigaction(signal, &action, nullptr);
    }
}

namespace {

// Which signals the holders of CleanupWhileWriting set up, and how many
// holders there are; changed under the mutex only, never in a handler.
std::mutex writing_mutex;
int writing_holders = 0;
bool writing_installed[std::size(kInterruptSignals)] = {};

} // namespace

CleanupWhileWriting::CleanupWhileWriting()
{
    const std::lock_guard<std::mutex> lock(writing_mutex);
    if (writing_holders++ > 0)
        return;
    for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
        struct sigaction current {};
        writing_installed[i] = ::sigaction(kInterruptSignals[i], nullptr, &current) == 0 &&
                               !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
        if (!writing_installed[i])
            continue;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_mask = interrupt_set();
        ::sigaction(kInterruptSignals[i], &action, nullptr);
    }
}

CleanupWhileWriting::~CleanupWhileWriting()
{
    const std::lock_guard<std::mutex> lock(writing_mutex);
    if (--writing_holders > 0)
        return;
    for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
        struct sigaction current {};
        if (writing_installed[i] && ::sigaction(kInterruptSignals[i], nullptr, &current) == 0 &&
            current.sa_handler == on_interrupt)
            ::signal(kInterruptSignals[i], SIG_DFL);
        writing_installed[i] = false;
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
    clear_slot<const char*>(temporary_files, slot, nullptr);
}

int note_decoder_child(pid_t child)
{
    return take_slot<pid_t>(decoder_children, child, 0);
}

void forget_decoder_child(int slot)
{
    clear_slot<pid_t>(decoder_children, slot, 0);
}

} // namespace fracenhance::io
