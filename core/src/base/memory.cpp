#include "base/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace vantorel {
namespace {
std::atomic<bool> g_asked{false};

// Under AddressSanitizer its own allocator owns the heap; glibc's is never
// set up, and trimming it would walk arenas that do not exist.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif
}  // namespace

void return_freed_memory_promptly() {
  if (!kGlibcHeap) return;
  // Blocks of 1 MiB and more get pages of their own, given back when freed;
  // an arena keeps at most 1 MiB free at its top.
  constexpr int kThreshold = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void release_free_memory() {
  if (kGlibcHeap) ::malloc_trim(0);
}

void release_free_memory_later() { g_asked.store(true, std::memory_order_relaxed); }

void release_free_memory_if_asked() {
  if (g_asked.exchange(false, std::memory_order_relaxed)) release_free_memory();
}

}  // namespace vantorel
