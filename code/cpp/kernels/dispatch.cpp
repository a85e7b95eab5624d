// The one place where the instruction set is chosen.
#include "kernels/kernels.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace fracenhance::kernels {

#if defined(__x86_64__) || defined(__i386__)
#define FRACENHANCE_X86_KERNELS 1
extern const KernelPath kSse2Path;
extern const KernelPath kAvx2Path;
#endif

// WebAssembly's vector instructions are there or not when compiling: a
// module built with them does not even load where they are missing.
#ifdef __wasm_simd128__
extern const KernelPath kWasmSimd128Path;
#endif

const KernelPath* sse2_path()
{
#ifdef FRACENHANCE_X86_KERNELS
    return &kSse2Path;
#else
    return nullptr;
#endif
}

const KernelPath* avx2_path()
{
#ifdef FRACENHANCE_X86_KERNELS
    if (__builtin_cpu_supports("avx2"))
        return &kAvx2Path;
#endif
    return nullptr;
}

namespace {

const KernelPath& choose_path()
{
    const char* forced = std::getenv("FRACENHANCE_KERNELS");
    const bool force_scalar = forced && std::strcmp(forced, "scalar") == 0;
    const bool force_sse2 = forced && std::strcmp(forced, "sse2") == 0;
    if (force_scalar)
        return scalar_path();
#ifdef __wasm_simd128__
    return kWasmSimd128Path;
#endif
    if (!force_sse2 && avx2_path())
        return *avx2_path();
    if (sse2_path())
        return *sse2_path();
    return scalar_path();
}

} // namespace

namespace {

std::atomic<PieceHook> installed_piece_hook{nullptr};

} // namespace

void set_piece_hook(PieceHook hook)
{
    installed_piece_hook.store(hook, std::memory_order_relaxed);
}

PieceHook piece_hook()
{
    return installed_piece_hook.load(std::memory_order_relaxed);
}

const KernelPath& kernel_path()
{
    static const KernelPath& chosen = choose_path();
    return chosen;
}

} // namespace fracenhance::kernels
