#pragma once
// A thread-blocking mutex over a value that is marked poisoned for good when
// an exception unwinds through a holder; every later locker then gets "Poison".
#include <exception>
#include <mutex>
#include <utility>

#include "base/result.hpp"

namespace vantorel {

template <class T>
class PoisonMutex {
 public:
  template <class... A>
  explicit PoisonMutex(A&&... a) : value_(std::forward<A>(a)...) {}

  class Guard {
   public:
    explicit Guard(PoisonMutex* m) : m_(m), lk_(m->m_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), lk_(std::move(o.lk_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr && lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }
    bool poisoned() const { return m_->poisoned_; }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  // Waits for the lock; the guard says whether the mark is set.
  Guard lock() { return Guard(this); }

  // Waits for the lock; fails with "Poison" (the lock released at once) when marked.
  Result<Guard> lock_unpoisoned() {
    Guard g(this);
    if (g.poisoned()) return fail("Poison");
    return Result<Guard>(std::in_place, std::move(g));
  }

  // Sets the mark as an abnormal end would (for tests of the "Poison" paths).
  void poison() {
    std::lock_guard lk(m_);
    poisoned_ = true;
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace vantorel
