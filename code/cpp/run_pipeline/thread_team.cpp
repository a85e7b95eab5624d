#include "run_pipeline/thread_team.hpp"

#include "file_io/interrupt_cleanup.hpp"

#include <omp.h>

namespace fracenhance::cli {

void start_thread_team()
{
    // The team's threads inherit the mask of the thread that creates them:
    // with the interrupt signals blocked there, the main thread alone
    // handles them.
    const io::InterruptsHeld held;
    // The region does some work of its own, or a compiler may drop it.
    int members = 0;
#pragma omp parallel
    {
#pragma omp master
        members = omp_get_num_threads();
    }
    (void)members;
}

} // namespace fracenhance::cli
