#include "base/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/timeouts.hpp"
#include "base/worker_check.hpp"

namespace vantorel {

std::string failed_task_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("Blocking task failed: ") + ex.what();
  } catch (...) {
  }
  return "Blocking task failed";
}

struct BlockingPool::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  std::size_t threads = 0;
};

BlockingPool& BlockingPool::instance() {
  // Never destroyed: pool threads may still be finishing jobs at exit.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

BlockingPool::State* BlockingPool::state() {
  static State* s = new State();
  return s;
}

namespace {

thread_local bool t_task_worker = false;

// A pool thread: its first job, then whatever waits in line; it leaves after
// some idle seconds.
void serve(BlockingPool::State* s, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock lk(s->m);
    if (s->jobs.empty()) {
      ++s->idle;
      const bool got = s->cv.wait_for(lk, timeouts::kIdlePoolThread, [s] { return !s->jobs.empty(); });
      --s->idle;
      if (!got) {
        --s->threads;
        return;
      }
    }
    job = std::move(s->jobs.front());
    s->jobs.pop_front();
  }
}

}  // namespace

bool on_task_worker() noexcept { return t_task_worker; }

void blocked_task_worker(const char* function) noexcept {
  std::fprintf(stderr, "%s blocks and was called on a task worker; run it on the blocking pool\n", function);
  std::abort();
}

Status BlockingPool::submit(std::function<void()> job) {
  State* s = state();
  {
    std::lock_guard lk(s->m);
    // An idle thread for every job already waiting, and one more for this.
    if (s->idle > s->jobs.size() || s->threads >= kMaxThreads) {
      s->jobs.push_back(std::move(job));
      s->cv.notify_one();
      return {};
    }
    ++s->threads;
  }
  try {
    std::thread(serve, s, std::move(job)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lk(s->m);
    --s->threads;
    return fail(os_error_text(e.code().value()));
  }
  return {};
}

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      t_task_worker = true;
      io_.run();
    });
}

Runtime::~Runtime() {
  // Let blocking jobs still under way hand back their results first: a job
  // finishing after the io_context is gone would post into freed memory. Past
  // the longest SSH wait and a margin, stop regardless.
  guard_.reset();
  using namespace std::chrono_literals;
  for (auto waited = 0ms; !io_.stopped() && waited < timeouts::kRuntimeShutdown; waited += 10ms)
    std::this_thread::sleep_for(10ms);
  io_.stop();
  for (auto& t : threads_) t.join();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (e) log_line(std::string(kBackendTag) + failed_task_text(e));
    release_free_memory_if_asked();  // the task's answer is gone by now
  });
}

}  // namespace vantorel
