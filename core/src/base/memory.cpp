#include "base/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace vantorel {
namespace {
std::atomic<bool> g_asked{false};
}  // namespace

void return_freed_memory_promptly() {
  // Blocks of 1 MiB and more get pages of their own, given back when freed;
  // an arena keeps at most 1 MiB free at its top.
  constexpr int kThreshold = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void release_free_memory() { ::malloc_trim(0); }

void release_free_memory_later() { g_asked.store(true, std::memory_order_relaxed); }

void release_free_memory_if_asked() {
  if (g_asked.exchange(false, std::memory_order_relaxed)) release_free_memory();
}

}  // namespace vantorel
