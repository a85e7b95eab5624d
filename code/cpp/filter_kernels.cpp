/*
 * Hands out the table of row kernels that the filter runs on, trying AVX2, then SSE2, then the
 * scalar path, which needs no vector support.
 */
#include "filter_kernels.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define FRACENHANCE_X86_KERNELS 1
extern const FilterKernels kSse2Kernels;
extern const FilterKernels kAvx2Kernels;
#endif

const FilterKernels* sse2_kernels()
{
#ifdef FRACENHANCE_X86_KERNELS
    return &kSse2Kernels;
#else
    return nullptr;
#endif
}

const FilterKernels* avx2_kernels()
{
#ifdef FRACENHANCE_X86_KERNELS
    if (__builtin_cpu_supports("avx2"))
        return &kAvx2Kernels;
#endif
    return nullptr;
}

namespace {

const FilterKernels& choose_kernels()
{
    // Any text other than scalar or sse2 acts as if unset: the best available path wins.
    const char* forced = std::getenv("FRACENHANCE_KERNELS");
    const bool force_scalar = forced && std::strcmp(forced, "scalar") == 0;
    const bool force_sse2 = forced && std::strcmp(forced, "sse2") == 0;
    if (force_scalar)
        return scalar_kernels();
    if (!force_sse2 && avx2_kernels())
        return *avx2_kernels();
    if (sse2_kernels())
        return *sse2_kernels();
    return scalar_kernels();
}

} // namespace

const FilterKernels& filter_kernels()
{
    // A function-local static is initialised once even when threads race here, so later
    // environment changes go unseen.
    static const FilterKernels& chosen = choose_kernels();
    return chosen;
}
