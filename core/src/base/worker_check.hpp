#pragma once
// A blocking call made on a task worker holds up every task queued behind it.
// Each blocking entry point starts with VANTOREL_ASSERT_NOT_ON_WORKER(): in
// builds with VANTOREL_THREAD_CHECKS (every build type but Release and
// MinSizeRel) such a call ends the process at once, naming the function.

namespace vantorel {

// Whether the calling thread is one of a Runtime's task workers.
bool on_task_worker() noexcept;

// Says on standard error that `function` blocked a task worker, then aborts.
[[noreturn]] void blocked_task_worker(const char* function) noexcept;

}  // namespace vantorel

#ifdef VANTOREL_THREAD_CHECKS
#define VANTOREL_ASSERT_NOT_ON_WORKER()                                          \
  do {                                                                           \
    if (::vantorel::on_task_worker()) ::vantorel::blocked_task_worker(__func__); \
  } while (0)
#else
#define VANTOREL_ASSERT_NOT_ON_WORKER() \
  do {                                  \
  } while (0)
#endif
