#pragma once
// The task runtime: an io_context served by one worker thread per core, and a
// pool for blocking work that grows on demand up to a generous bound, so one
// session's blocking call never waits for another's.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace vantorel {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Text of a blocking task that ended by an exception instead of returning.
std::string failed_task_text(std::exception_ptr e);

class BlockingPool {
 public:
  // Past this many threads, jobs wait in line for the next free one.
  static constexpr std::size_t kMaxThreads = 512;

  static BlockingPool& instance();
  // Runs `job` on a pool thread; starts a new thread when none is idle. When
  // the system refuses that thread, `job` is dropped unrun and the OS error
  // text comes back.
  Status submit(std::function<void()> job);

  struct State;

 private:
  BlockingPool() = default;
  State* state();
};

// Its worker threads are the ones on_task_worker() (base/worker_check.hpp)
// answers for.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 0);
  // Waits up to timeouts::kRuntimeShutdown for the blocking jobs under way.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a task on the workers and lets go of it. An exception escaping the
  // task is reported as a diagnostic line instead of ending the process.
  void spawn(Task<void> task);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

namespace detail {
template <class T>
struct as_result {
  using type = Result<T>;
};
template <class T>
struct as_result<Result<T>> {
  using type = Result<T>;
};
template <>
struct as_result<void> {
  using type = Status;
};
}  // namespace detail

// Runs fn() on the blocking pool and resumes the awaiting task on its own
// executor with the result. A function returning Result<T> yields that Result;
// any other return type R yields Result<R>. An exception becomes the failed
// task text.
// Pass a named job (`auto job = [..]{..}; co_await blocking(std::move(job));`):
// g++ 12 destroys a lambda or aggregate temporary inside a co_await
// expression twice, so a capture by value is released one time too many.
template <class F, class R = std::invoke_result_t<F&>>
Task<typename detail::as_result<R>::type> blocking(F fn) {
  using Out = typename detail::as_result<R>::type;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
      [ex](auto handler, F f) mutable {
        auto work = asio::make_work_guard(ex);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto refused_work = asio::make_work_guard(ex);
        // The job owns nothing of the caller once the handler is posted: its
        // function (and what it captured) goes first, and the work guard and
        // handler travel with the completion, so a runtime destroyed right
        // after the caller resumes is never touched from the pool thread.
        Status queued = BlockingPool::instance().submit(
            [f = std::optional<F>(std::move(f)), h, work = std::move(work)]() mutable {
              Out out = [&]() -> Out {
                try {
                  if constexpr (std::is_void_v<R>) {
                    (*f)();
                    return Out{};
                  } else {
                    return Out((*f)());
                  }
                } catch (...) {
                  return fail(failed_task_text(std::current_exception()));
                }
              }();
              f.reset();
              auto hex = asio::get_associated_executor(*h, work.get_executor());
              asio::dispatch(hex, [h = std::move(h), work = std::move(work), out = std::move(out)]() mutable {
                (*h)(std::move(out));
                h.reset();
                work.reset();
              });
            });
        if (!queued) {
          // No thread for the job: this one call fails, and the caller
          // resumes on its own executor, never inside the initiation.
          auto hex = asio::get_associated_executor(*h, refused_work.get_executor());
          asio::post(hex,
                     [h = std::move(h), work = std::move(refused_work), e = std::move(queued.error())]() mutable {
                       (*h)(Out(fail(std::move(e))));
                       h.reset();
                       work.reset();
                     });
        }
      },
      asio::use_awaitable, std::move(fn));
}

// Starts fn() on the blocking pool without waiting for it; fails, with fn
// unrun, when the system refuses a thread for it.
inline Status detach_blocking(std::function<void()> fn) { return BlockingPool::instance().submit(std::move(fn)); }

}  // namespace vantorel
