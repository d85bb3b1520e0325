#include "base/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace vantorel {
namespace {
std::atomic<bool> g_asked{false};
}  // namespace

void release_free_memory() { ::malloc_trim(0); }

void release_free_memory_later() { g_asked.store(true, std::memory_order_relaxed); }

void release_free_memory_if_asked() {
  if (g_asked.exchange(false, std::memory_order_relaxed)) release_free_memory();
}

}  // namespace vantorel
