// FRACENHANCE_ASAN is defined in builds under AddressSanitizer, whose
// runtime brings its own allocator and needs a few more system calls.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define FRACENHANCE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FRACENHANCE_ASAN 1
#endif
#endif
