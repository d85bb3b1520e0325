#pragma once
// A mutex for tasks: a task that waits for it is suspended, no thread blocks.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/runtime.hpp"

namespace vantorel {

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
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Lock> lock() {
    {
      std::lock_guard lk(m_);
      if (!locked_) {
        locked_ = true;
        co_return Lock(this);
      }
    }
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
    co_return Lock(this);
  }

 private:
  void unlock() {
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

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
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
