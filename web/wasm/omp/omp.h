// The OpenMP calls of the library for a build without OpenMP: one thread.
// Each Web Worker runs one single-threaded instance of the module; the
// work is shared among workers, not threads.
#pragma once

inline int omp_get_max_threads() { return 1; }
inline int omp_get_num_threads() { return 1; }
inline int omp_get_thread_num() { return 0; }
inline void omp_set_num_threads(int) {}
