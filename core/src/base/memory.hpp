#pragma once
// Giving freed memory back to the system. The allocator keeps what large
// answers and ended connections freed in its per-thread arenas, where the
// process would hold it for good.

namespace vantorel {

// Fixes the allocator's thresholds, once at the start of a program: left to
// itself, glibc raises them after each large block freed (a listing's answer)
// and then keeps that much free at the top of every thread's arena, where
// release_free_memory() cannot reach it.
void return_freed_memory_promptly();

// Returns the allocator's whole free pages to the system now.
void release_free_memory();

// Asks for release_free_memory() once the running command task has ended,
// when its answer is gone too.
void release_free_memory_later();

// Runs release_free_memory() if it was asked for since the last time.
void release_free_memory_if_asked();

}  // namespace vantorel
