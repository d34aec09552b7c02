// The heap's live bytes, for tests that bound what a reader keeps.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LR_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LR_TEST_ASAN 1
#endif
#if !defined(LR_TEST_ASAN) && defined(__linux__)
#include <malloc.h>
#define LR_TEST_MALLINFO 1
#endif
#ifdef LR_TEST_ASAN
// The sanitizer's own count of the heap's live bytes (its allocator replaces
// malloc's, whose figures then stay still).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace lr {

// Whether this platform tells the heap's bytes.
constexpr bool kHeapCounted =
#if defined(LR_TEST_ASAN) || defined(LR_TEST_MALLINFO)
    true;
#else
    false;
#endif

// The bytes the heap holds now, where the platform tells; 0 elsewhere.
inline size_t HeapInUse() {
#if defined(LR_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(LR_TEST_MALLINFO)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

}  // namespace lr
