/*
 * Hands items from producers to one consumer. push counts bytes under the mutex and can block;
 * take drains everything at once; release returns bytes after the pages consume them, waking
 * blocked producers. scheduled_ means schedule_ runs once per batch: push sets it and take clears
 * it.
 */
#include "gtk/delivery_queue.hpp"

namespace vantorel::platform::gtk {

DeliveryQueue::DeliveryQueue(std::size_t byte_limit, std::function<void()> schedule)
    : limit_(byte_limit), schedule_(std::move(schedule)) {}

bool DeliveryQueue::push(Delivery d, bool may_wait) {
  bool kick = false;
  {
    std::unique_lock lock(mu_);
    // An item larger than the bound still goes through once there is room at all.
    if (may_wait) room_.wait(lock, [&] { return closed_ || outstanding_ < limit_; });
    if (closed_) return false;
    outstanding_ += d.item.size();
    items_.push_back(std::move(d));
    if (!scheduled_) scheduled_ = kick = true;
  }
  // schedule_ runs after the lock is dropped, so it may call push or take without deadlocking.
  if (kick) schedule_();
  return true;
}

std::vector<Delivery> DeliveryQueue::take() {
  std::lock_guard lock(mu_);
  scheduled_ = false;
  std::vector<Delivery> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

void DeliveryQueue::release(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    // Clamped at zero, so releasing more bytes than are counted never wraps the unsigned total.
    outstanding_ = bytes > outstanding_ ? 0 : outstanding_ - bytes;
  }
  room_.notify_all();
}

void DeliveryQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

std::size_t DeliveryQueue::outstanding_bytes() const {
  std::lock_guard lock(mu_);
  return outstanding_;
}

}  // namespace vantorel::platform::gtk
