#pragma once
// A one-shot channel: one value from any thread to one waiting task. The
// receiver learns whether a value came or the sender went away without one.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.hpp"

namespace vantorel {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool closed = false;  // the sender has sent or is gone
  bool receiver_alive = true;
  std::function<void()> waiter;  // resumes the waiting task
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the value; false when nobody waits for it any more.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

 private:
  bool finish(std::optional<T> value) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::function<void()> wake;
    bool delivered;
    {
      std::lock_guard lk(s->m);
      delivered = s->receiver_alive && value.has_value();
      s->value = std::move(value);
      s->closed = true;
      wake = std::move(s->waiter);
    }
    if (wake) wake();
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->receiver_alive = false;
  }

  // Suspends the task until the sender sends (the value) or goes away
  // without sending (nullopt). Only one wait per channel. Not a coroutine
  // itself: the initiation lives in the returned awaitable.
  Task<std::optional<T>> recv() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(Initiate{s_},
                                                                                       asio::use_awaitable);
  }

 private:
  struct Initiate {
    std::shared_ptr<detail::OneshotState<T>> s;

    template <class Handler>
    void operator()(Handler handler) const {
      auto ex = asio::get_associated_executor(handler);
      auto h = std::make_shared<Handler>(std::move(handler));
      auto state = s;
      auto resume = [state, h, ex]() {
        std::optional<T> v;
        {
          std::lock_guard lk(state->m);
          v = std::move(state->value);
        }
        asio::post(ex, [h, v = std::move(v)]() mutable { (*h)(std::move(v)); });
      };
      std::unique_lock lk(state->m);
      if (state->closed) {
        lk.unlock();
        resume();
        return;
      }
      state->waiter = std::move(resume);
    }
  };

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace vantorel
