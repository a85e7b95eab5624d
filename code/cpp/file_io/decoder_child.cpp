#include "file_io/decoder_child.hpp"

#include "file_io/interrupt_cleanup.hpp"
#include "file_io/load_protocol.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fracenhance::io {

pid_t fork_decoder_child(const std::function<void()>& in_child, int& slot)
{
    slot = -1;
    // A terminating signal between the fork and the noting would leave the
    // child running.
    const InterruptsHeld held;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        reset_interrupt_handling();
        // A loader process killed outright takes its child along.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            end_child(kCannotOpen);
        in_child();
        end_child(kCannotOpen);
    }
    if (child > 0)
        slot = note_decoder_child(child);
    return child;
}

void end_child(int status)
{
    ::syscall(SYS_exit_group, status);
    ::_exit(status);
}

} // namespace fracenhance::io
