#include "file_io/decoder_heap.hpp"

#include "file_io/sanitizer.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace fracenhance::io {

void reserve_huge_page_heap(std::size_t bytes)
{
#if defined(FRACENHANCE_ASAN) || !defined(__GLIBC__) || !defined(MADV_HUGEPAGE)
    (void)bytes; // the sanitizer's allocator ignores glibc's settings
#else
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    // glibc's default for the count of separately mapped allocations.
    constexpr int kDefaultMmapMax = 65536;
    if (bytes < 2 * kHugePage)
        return;
    // Large blocks would otherwise each be mapped apart, on small pages;
    // from the heap they are cut from the advised stretch. The stretch is
    // never trimmed back before the child exits.
    if (::mallopt(M_MMAP_MAX, 0) == 0)
        return;
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(static_cast<unsigned>(-1) >> 1));
    void* stretch = std::malloc(bytes);
    if (!stretch) {
        ::mallopt(M_MMAP_MAX, kDefaultMmapMax);
        return;
    }
    const auto start = (reinterpret_cast<std::uintptr_t>(stretch) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(stretch) + bytes) & ~(kHugePage - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // advice only
    std::free(stretch);
#endif
}

void release_free_heap()
{
#if !defined(FRACENHANCE_ASAN) && defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace fracenhance::io
