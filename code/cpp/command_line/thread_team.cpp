#include "command_line/thread_team.hpp"

#include <omp.h>

namespace fracenhance::cli {

void start_thread_team()
{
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
