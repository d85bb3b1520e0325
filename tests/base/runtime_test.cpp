#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <stdexcept>

#include "base/async_mutex.hpp"
#include "base/poison_mutex.hpp"

namespace {
using namespace vantorel;
using namespace std::chrono_literals;

template <class T>
T run_task(Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn([](Task<T> t, std::promise<T>& p) -> Task<void> { p.set_value(co_await std::move(t)); }(std::move(task), p));
  return f.get();
}

TEST(Runtime, BlockingResultsAndExceptions) {
  Runtime rt(2);
  auto plain = run_task(rt, blocking([] { return 42; }));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 42);

  auto passthrough = run_task(rt, blocking([]() -> Result<int> { return fail("nope"); }));
  EXPECT_EQ(passthrough.error(), "nope");

  auto thrown = run_task(rt, blocking([]() -> int { throw std::runtime_error("boom"); }));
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
  int final_value = run_task(rt, [](AsyncGuarded<int>& c) -> Task<int> { co_return *co_await c.lock(); }(counter));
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

}  // namespace
