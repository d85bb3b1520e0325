#include "sessions/transfer_parts.hpp"

#include <algorithm>

namespace vantorel::sessions::transfer {

bool splits(std::uint64_t size, const TransferTuning& tuning) { return size >= 2 * tuning.part; }

int writers_for(Clock::duration round_trip, const TransferTuning& tuning) {
  return static_cast<int>(
      std::clamp<std::int64_t>(round_trip / tuning.round_trip_per_writer, 1, tuning.max_channels));
}

Parts::Parts(std::uint64_t size, int max_writers, const TransferTuning& tuning, Clock::time_point now)
    : size_(size), part_(tuning.part), min_part_(tuning.min_part), max_writers_(max_writers), sampled_at_(now) {}

Part Parts::take() {
  const std::uint64_t left = size_ - next_;
  std::uint64_t length = std::clamp<std::uint64_t>(left / static_cast<std::uint64_t>(max_writers_), min_part_, part_);
  if (whole_ || left < length + min_part_) length = left;
  Part p{next_, length, false};
  next_ += length;
  p.last = next_ == size_;
  return p;
}

void Parts::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

bool Parts::wants_writer(Clock::duration setup, Clock::time_point now) const {
  if (closed()) return false;
  const double seconds = std::chrono::duration<double>(now - sampled_at_).count();
  const double per_writer = seconds > 0 ? static_cast<double>(copied_ - sampled_) / seconds / sampled_writers_ : 0;
  const double meanwhile = per_writer * writers_ * std::chrono::duration<double>(setup).count();
  return static_cast<double>(size_ - next_) > meanwhile + static_cast<double>(min_part_);
}

void Parts::resample(Clock::duration setup, Clock::time_point now) {
  if (closed() || now - sampled_at_ < setup / 2) return;
  sampled_ = copied_;
  sampled_at_ = now;
  sampled_writers_ = writers_;
}

}  // namespace vantorel::sessions::transfer
