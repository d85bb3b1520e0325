#pragma once
// A mutex over a value that is marked poisoned for good when an exception
// unwinds through a holder; every later locker then gets "Poison".
//
// A task awaits it (lock_async) without holding a thread, and the guard may
// travel to another thread, where it is released: so a task can wait for a
// connection busy for minutes, then hand the guard to the blocking job that
// does the work. A thread may also wait for it (lock). Waiters of both kinds
// are served in the order they came.
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "base/async_mutex.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vantorel {

template <class T>
class PoisonMutex {
 public:
  template <class... A>
  explicit PoisonMutex(A&&... a) : value_(std::forward<A>(a)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(std::uncaught_exceptions()) {}
    Guard& operator=(Guard&&) = delete;
    // An exception unwinding past the guard since it last moved marks the
    // mutex: a guard handed to another thread counts from the move there.
    ~Guard() {
      if (m_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
      std::exchange(m_, nullptr)->unlock();
    }
    bool poisoned() const { return m_->poisoned_; }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    int exceptions_;
  };

  // Waits for the lock, holding the calling thread; the guard says whether the mark is set.
  Guard lock() {
    lock_.acquire_blocking();
    return Guard(this);
  }

  // Waits for the lock; fails with "Poison" (the lock released at once) when marked.
  Result<Guard> lock_unpoisoned() { return unpoisoned(lock()); }

  // Waits for the lock with the task suspended: no thread waits.
  Task<Guard> lock_async() {
    co_await lock_.acquire();
    co_return Guard(this);
  }

  Task<Result<Guard>> lock_unpoisoned_async() { co_return unpoisoned(co_await lock_async()); }

  // The lock when nobody holds it, without waiting.
  std::optional<Guard> try_lock() {
    if (!lock_.try_acquire()) return std::nullopt;
    return Guard(this);
  }

  bool poisoned() const { return poisoned_; }

  // Sets the mark as an abnormal end would (for tests of the "Poison" paths).
  void poison() { poisoned_ = true; }

 private:
  static Result<Guard> unpoisoned(Guard g) {
    if (g.poisoned()) return fail("Poison");
    return Result<Guard>(std::in_place, std::move(g));
  }

  void unlock() { lock_.release(); }

  HandOffLock lock_;
  std::atomic<bool> poisoned_ = false;
  T value_;
};

}  // namespace vantorel
