// Starting the OpenMP team of the calling thread early.
#pragma once

namespace fracenhance::cli {

// Starts the calling thread's OpenMP team while memory is still plentiful:
// a team first created inside the enhancement, with the big buffers already
// allocated, can fail for want of address space for its stacks, and the
// runtime then ends the process with its own message.
void start_thread_team();

} // namespace fracenhance::cli
