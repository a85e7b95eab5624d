// The decoder child's heap on 2 MiB pages: a camera JPEG's planes are a
// hundred megabytes and more, which the kernel clears page by page as the
// decoder first writes them, eight times faster on huge pages.
#pragma once

#include <cstddef>

namespace fracenhance::io {

// Makes every later allocation of this process come from one stretch of
// the heap of about bytes, advised for huge pages (pages are still only
// taken as they are touched), and never handed back while it lives. For
// the decoder child alone, which allocates a few large planes once and
// exits. Nothing changes when the stretch cannot be had (a limit, or an
// allocator other than glibc's).
void reserve_huge_page_heap(std::size_t bytes);

// Hands the heap's free pages back, such as the planes a decoder freed
// once it made its result, so that they are not held beside the result
// while it is sent.
void release_free_heap();

} // namespace fracenhance::io
