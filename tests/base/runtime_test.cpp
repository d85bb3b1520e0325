#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <optional>
#include <vector>
#include <stdexcept>

#include "base/async_mutex.hpp"
#include "base/poison_mutex.hpp"
#include "base/process.hpp"
#include "base/worker_check.hpp"
#include "fixtures/process_counts.hpp"
#include "fixtures/test_support.hpp"

namespace {
using namespace vantorel;
using namespace std::chrono_literals;

using vantorel::testing::run;

TEST(Runtime, BlockingResultsAndExceptions) {
  Runtime rt(2);
  auto plain = run(rt, blocking([] { return 42; }));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 42);

  auto passthrough = run(rt, blocking([]() -> Result<int> { return fail("nope"); }));
  EXPECT_EQ(passthrough.error(), "nope");

  auto thrown = run(rt, blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().find("boom"), std::string::npos);
}

// 64 blocking jobs that can only finish together: a pool that capped its
// threads would make one session's job wait for another's and hang here.
TEST(Runtime, BlockingPoolRunsManyJobsAtOnce) {
  Runtime rt(2);
  constexpr int kJobs = 64;
  std::barrier all(kJobs);
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn([](std::barrier<>& all, std::atomic<int>& done, std::promise<void>& finished) -> Task<void> {
      co_await blocking([&] { all.arrive_and_wait(); });
      if (++done == kJobs) finished.set_value();
    }(all, done, finished));
  }
  finished.get_future().get();
  EXPECT_EQ(done.load(), kJobs);
}

// Past its bound the pool lets jobs wait for a free thread instead of
// starting more; every job still runs.
TEST(Runtime, JobsPastThePoolBoundWaitTheirTurn) {
  Runtime rt(2);
  constexpr std::size_t kBound = BlockingPool::kMaxThreads;
  constexpr std::size_t kJobs = kBound + 64;
  std::mutex m;
  std::condition_variable cv;
  std::size_t started = 0;
  bool released = false;
  std::atomic<std::size_t> done{0};
  std::promise<void> finished;
  for (std::size_t i = 0; i < kJobs; ++i) {
    rt.spawn([](std::mutex& m, std::condition_variable& cv, std::size_t& started, bool& released,
                std::atomic<std::size_t>& done, std::promise<void>& finished) -> Task<void> {
      auto job = [&] {
        std::unique_lock lk(m);
        ++started;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      };
      auto ran = co_await blocking(std::move(job));
      EXPECT_TRUE(ran.has_value()) << ran.error();
      if (++done == kJobs) finished.set_value();
    }(m, cv, started, released, done, finished));
  }
  {
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return started == kBound; })) << started << " of " << kBound;
    // Nothing beyond the bound starts while every thread is taken.
    EXPECT_FALSE(cv.wait_for(lk, 200ms, [&] { return started > kBound; })) << started;
    released = true;
    cv.notify_all();
  }
  finished.get_future().get();
  EXPECT_EQ(done.load(), kJobs);
}

// A blocking entry point reached straight from a task would hold a worker
// for as long as it runs: the check stops the process right there.
TEST(WorkerCheckDeathTest, BlockingEntryPointOnAWorkerAborts) {
#ifndef VANTOREL_THREAD_CHECKS
  GTEST_SKIP() << "built without VANTOREL_THREAD_CHECKS";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(2);
        (void)run(rt, []() -> Task<Result<ProgramExit>> { co_return run_program("true", {}); }());
      },
      "run_program blocks and was called on a task worker");
}

TEST(WorkerCheck, BlockingEntryPointRunsOnThePool) {
  Runtime rt(2);
  EXPECT_FALSE(on_task_worker());
  EXPECT_TRUE(run(rt, []() -> Task<bool> { co_return on_task_worker(); }()));
  auto ran = run(rt, []() -> Task<Result<ProgramExit>> {
    auto job = [] { return run_program("true", {}); };
    co_return co_await blocking(std::move(job));
  }());
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(ran->success()) << ran->status_text();
}

TEST(AsyncMutex, SerialisesTasks) {
  Runtime rt(4);
  AsyncGuarded<int> counter;
  constexpr int kTasks = 200;
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([](AsyncGuarded<int>& c, std::atomic<int>& done, std::promise<void>& finished) -> Task<void> {
      {
        auto v = co_await c.lock();
        int seen = *v;
        co_await blocking([] {});  // suspend while holding the lock
        *v = seen + 1;
      }
      if (++done == kTasks) finished.set_value();
    }(counter, done, finished));
  }
  finished.get_future().get();
  int final_value = run(rt, [](AsyncGuarded<int>& c) -> Task<int> { co_return *co_await c.lock(); }(counter));
  EXPECT_EQ(final_value, kTasks);
}

TEST(PoisonMutex, ExceptionWhileHeldPoisonsForGood) {
  PoisonMutex<int> m(1);
  ASSERT_TRUE(m.lock_unpoisoned().has_value());
  try {
    auto g = m.lock();
    throw std::runtime_error("fault");
  } catch (const std::exception&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock_unpoisoned();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), "Poison");
  }
}

// Tasks queued on a held PoisonMutex wait without a thread each, and get it
// in the order they asked, threads and tasks alike; the guard travels to the
// pool, where a fault still sets the mark.
TEST(PoisonMutex, WaitersHoldNoThreadAndAFaultOnThePoolPoisons) {
  Runtime rt(2);
  PoisonMutex<std::vector<int>> m;
  auto held = std::make_optional(m.lock());
  const int threads = vantorel::testing::thread_count();
  constexpr int kTasks = 600;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i)
    done.push_back(vantorel::testing::start(rt, [](PoisonMutex<std::vector<int>>& m, int i) -> Task<void> {
      auto g = co_await m.lock_async();
      g->push_back(i);
    }(m, i)));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(vantorel::testing::thread_count(), threads);
  EXPECT_FALSE(m.try_lock().has_value());
  auto blocked = std::async(std::launch::async, [&] { m.lock()->push_back(kTasks); });
  std::this_thread::sleep_for(100ms);
  held.reset();
  for (auto& f : done) f.get();
  blocked.get();
  std::vector<int> order = *m.lock();
  ASSERT_EQ(order.size(), std::size_t{kTasks} + 1);
  // The thread came last and was served last; the tasks, started on two
  // workers, each once.
  EXPECT_EQ(order.back(), kTasks);
  std::sort(order.begin(), order.end() - 1);
  for (int i = 0; i <= kTasks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(m.poisoned());

  auto fault = [](PoisonMutex<std::vector<int>>& m) -> Task<Status> {
    auto box = std::make_shared<std::optional<PoisonMutex<std::vector<int>>::Guard>>(co_await m.lock_async());
    auto job = [box] {
      auto g = std::move(**box);
      box->reset();
      throw std::runtime_error("fault");
    };
    co_return co_await blocking(std::move(job));
  };
  EXPECT_EQ(run(rt, fault(m)).error(), "Blocking task failed: fault");
  EXPECT_TRUE(m.poisoned());
  auto refused = run(rt, [](PoisonMutex<std::vector<int>>& m) -> Task<std::string> {
    auto g = co_await m.lock_unpoisoned_async();
    co_return g ? "locked" : g.error();
  }(m));
  EXPECT_EQ(refused, "Poison");
}

}  // namespace
