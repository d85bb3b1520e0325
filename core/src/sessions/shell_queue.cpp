/*
 * Implements the two ends of the shell queue over one mutex-guarded ShellQueue. Senders count
 * themselves in and out, pushes are refused once the receiver has ended, and input bytes are
 * counted against kMaxUnsentBytes until the shell thread reports them written. The wake callback
 * is copied under the lock and called only after the lock is released, so signalling never runs
 * while the mutex is held.
 */
#include "sessions/shell_queue.hpp"

#include <algorithm>

namespace vantorel::sessions {

ShellChannelPair make_shell_channel() {
  auto q = std::make_shared<ShellQueue>();
  return ShellChannelPair{ShellSender(q), ShellReceiver(q)};
}

// Each handle adds itself to the count. The defaulted move constructor leaves the source without a
// queue, so moving a handle keeps the count unchanged and the source's drop does nothing.
ShellSender::ShellSender(std::shared_ptr<ShellQueue> q) : q_(std::move(q)) {
  std::lock_guard lk(q_->m);
  ++q_->senders;
}

ShellSender& ShellSender::operator=(ShellSender&& o) noexcept {
  if (this != &o) {
    // The handle being replaced counts itself out first, which also wakes its old receiver.
    drop();
    q_ = std::move(o.q_);
  }
  return *this;
}

ShellSender::~ShellSender() { drop(); }

void ShellSender::drop() {
  if (!q_) return;
  std::function<void()> wake;
  {
    std::lock_guard lk(q_->m);
    --q_->senders;
    wake = q_->on_push;
  }
  if (wake) wake();  // a receiver waiting for messages learns it has no sender left
  q_.reset();
}

bool ShellSender::send(ShellMessage m) const {
  if (!q_) return false;
  std::function<void()> wake;
  {
    std::lock_guard lk(q_->m);
    if (!q_->receiver_alive) return false;
    q_->items.push_back(std::move(m));
    wake = q_->on_push;
  }
  if (wake) wake();
  return true;
}

DataSend ShellSender::send_data(std::string bytes) const {
  if (!q_) return DataSend::gone;
  std::function<void()> wake;
  {
    std::lock_guard lk(q_->m);
    if (!q_->receiver_alive) return DataSend::gone;
    // Subtracting instead of adding cannot overflow, since unsent never exceeds the bound. With 60
    // MiB unsent, 5 MiB more is refused because 5 is more than the 4 left.
    if (bytes.size() > kMaxUnsentBytes - q_->unsent) return DataSend::full;
    q_->unsent += bytes.size();
    q_->items.push_back(ShellData{std::move(bytes)});
    wake = q_->on_push;
  }
  if (wake) wake();
  return DataSend::queued;
}

void ShellReceiver::sent(std::size_t n) {
  std::lock_guard lk(q_->m);
  // Clamped so that a report larger than the count leaves zero, never a wrapped value.
  q_->unsent -= std::min(n, q_->unsent);
}

ShellReceiver::~ShellReceiver() {
  if (!q_) return;
  std::function<void()> wake;
  // Queued messages and the wake callback are moved out under the lock and destroyed when the
  // destructor returns, after the lock is released.
  std::deque<ShellMessage> dropped;
  {
    std::lock_guard lk(q_->m);
    q_->receiver_alive = false;
    dropped.swap(q_->items);
    // A stale handle may keep the queue for long; what the wake-up holds
    // (an eventfd) goes with the thread.
    wake = std::move(q_->on_push);
    q_->on_push = nullptr;
  }
}

bool ShellReceiver::empty() const {
  std::lock_guard lk(q_->m);
  return q_->items.empty();
}

bool ShellReceiver::close_queued() const {
  std::lock_guard lk(q_->m);
  for (const auto& m : q_->items)
    if (std::holds_alternative<ShellClose>(m)) return true;
  return false;
}

void ShellReceiver::set_wake(std::function<void()> wake) {
  std::lock_guard lk(q_->m);
  q_->on_push = std::move(wake);
}

std::optional<ShellMessage> ShellReceiver::try_recv() {
  std::lock_guard lk(q_->m);
  if (q_->items.empty()) return std::nullopt;
  ShellMessage m = std::move(q_->items.front());
  q_->items.pop_front();
  return m;
}

bool ShellReceiver::has_senders() const {
  std::lock_guard lk(q_->m);
  return q_->senders > 0;
}

}  // namespace vantorel::sessions
