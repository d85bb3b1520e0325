#pragma once
// A mutex for tasks: a task that waits for it is suspended, no thread blocks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/runtime.hpp"

namespace vantorel {

// The lock under AsyncMutex and PoisonMutex: held or free, with a line of
// waiters, tasks (suspended) and threads (blocked) alike, each handed the
// lock straight on in the order they came. Whoever acquired it releases it,
// from any thread.
class HandOffLock {
 public:
  HandOffLock() = default;
  HandOffLock(const HandOffLock&) = delete;
  HandOffLock& operator=(const HandOffLock&) = delete;

  bool try_acquire() {
    std::lock_guard lk(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Suspends the task until the lock is its own; no thread waits.
  Task<void> acquire() {
    if (try_acquire()) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          std::unique_lock lk(m_);
          if (!locked_) {  // released between the two checks
            locked_ = true;
            lk.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([h, ex]() mutable { asio::post(ex, [h]() mutable { (*h)(); }); });
        },
        asio::use_awaitable);
  }

  // Blocks the calling thread until the lock is its own.
  void acquire_blocking() {
    std::unique_lock lk(m_);
    if (!locked_) {
      locked_ = true;
      return;
    }
    bool granted = false;
    waiters_.push_back([this, &granted] {
      std::lock_guard g(m_);
      granted = true;
      cv_.notify_all();
    });
    cv_.wait(lk, [&] { return granted; });
  }

  void release() {
    std::function<void()> next;
    {
      std::lock_guard lk(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());  // ownership passes straight on
      waiters_.pop_front();
    }
    next();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    Lock(Lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->lock_.release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Lock> lock() {
    co_await lock_.acquire();
    co_return Lock(this);
  }

 private:
  HandOffLock lock_;
};

// A value that only one task at a time may touch.
template <class T>
class AsyncGuarded {
 public:
  class Access {
   public:
    Access(AsyncMutex::Lock lock, T* v) : lock_(std::move(lock)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    AsyncMutex::Lock lock_;
    T* v_;
  };

  Task<Access> lock() { co_return Access(co_await m_.lock(), &value_); }

 private:
  AsyncMutex m_;
  T value_{};
};

}  // namespace vantorel
