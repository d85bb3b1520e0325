/*
 * Splits one file's byte range among writers working at once. Parts hands out either consecutive
 * shares, tracked by next_, or halved stretches kept in stretches_, which writers update through
 * reading() and which cut() shortens. all_taken() and untaken() read whichever of the two the
 * handout uses. wants_writer() weighs the untaken bytes against what the present writers copy
 * during one set-up, at the rate resample() last recorded.
 */
#include "sessions/transfer_parts.hpp"

#include <algorithm>

namespace vantorel::sessions::transfer {

bool splits(std::uint64_t size, const TransferTuning& tuning) { return size >= 2 * tuning.part; }

namespace {

int channels_for(Clock::duration round_trip, std::chrono::milliseconds per_channel, const TransferTuning& tuning) {
  // Dividing one duration by another gives a whole count. For example, a 250 ms round trip at 100
  // ms per channel gives 2, clamped into 1..max_channels, so a fast link still gets one channel.
  return static_cast<int>(std::clamp<std::int64_t>(round_trip / per_channel, 1, tuning.max_channels));
}

}  // namespace

int writers_for(Clock::duration round_trip, const TransferTuning& tuning) {
  return channels_for(round_trip, tuning.round_trip_per_writer, tuning);
}

int readers_for(Clock::duration round_trip, const TransferTuning& tuning) {
  return channels_for(round_trip, tuning.round_trip_per_reader, tuning);
}

Parts::Parts(std::uint64_t size, int max_writers, const TransferTuning& tuning, Clock::time_point now,
             Handout handout)
    : size_(size),
      handout_(handout),
      part_(tuning.part),
      min_part_(tuning.min_part),
      max_writers_(max_writers),
      sampled_at_(now) {}

Part Parts::take() {
  if (handout_ == Handout::stretches) return take_stretch();
  const std::uint64_t left = size_ - std::min(next_, size_);
  // Example: 10 MiB left, 4 writers, min_part 1 MiB and part 4 MiB give 2.5 MiB. When less than
  // min_part would remain after it, the part takes everything left, so no tail smaller than
  // min_part is handed out.
  std::uint64_t length = std::clamp<std::uint64_t>(left / static_cast<std::uint64_t>(max_writers_), min_part_, part_);
  if (whole_ || left < length + min_part_) length = left;
  Part p{next_, length, false, 0};
  next_ += length;
  p.last = next_ >= size_;
  return p;
}

Part Parts::take_stretch() {
  if (stretches_.empty()) {
    // The first writer gets the whole file as stretch 0, marked last so it runs on to the end.
    stretches_.push_back({0, size_, 0, true});
    return Part{0, size_, true, 0};
  }
  const auto [i, left] = largest_unasked();
  Stretch& from = stretches_[i];
  // Example: at 0, asked 4, end 20 leaves 16 not yet asked for, so the split falls at 12. The old
  // stretch keeps 0..12, and the new one takes 12..20 along with its last flag.
  const std::uint64_t split = std::max(from.at, from.asked) + left / 2;
  Stretch rest{split, from.end, split, from.last};
  from.end = split;
  from.last = false;
  stretches_.push_back(rest);
  return Part{rest.at, rest.end - rest.at, rest.last, stretches_.size() - 1};
}

std::pair<std::size_t, std::uint64_t> Parts::largest_unasked() const {
  std::pair<std::size_t, std::uint64_t> best{0, 0};
  for (std::size_t i = 0; i < stretches_.size(); ++i) {
    const Stretch& s = stretches_[i];
    const std::uint64_t from = std::max(s.at, s.asked);
    const std::uint64_t left = s.end > from ? s.end - from : 0;
    if (left > best.second) best = {i, left};
  }
  return best;
}

bool Parts::all_taken() const {
  if (handout_ == Handout::parts) return next_ >= size_;
  if (stretches_.empty()) return false;
  // Stretches count as all taken once the largest unasked rest cannot be halved into two pieces of
  // min_part each.
  return whole_ || largest_unasked().second < 2 * min_part_;
}

std::uint64_t Parts::untaken() const {
  if (handout_ == Handout::parts) return size_ - std::min(next_, size_);
  if (stretches_.empty()) return size_;
  std::uint64_t n = 0;
  for (const Stretch& s : stretches_) {
    const std::uint64_t from = std::max(s.at, s.asked);
    if (s.end > from) n += s.end - from;
  }
  return n;
}

void Parts::reading(std::size_t i, std::uint64_t at, std::uint64_t asked) {
  Stretch& s = stretches_[i];
  s.at = at;
  s.asked = std::max(s.asked, asked);
}

void Parts::cut(std::uint64_t at) {
  size_ = std::min(size_, at);
  // Each end is clamped to the new file end, but never below the stretch's own position.
  for (Stretch& s : stretches_) s.end = std::max(s.at, std::min(s.end, at));
}

void Parts::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

bool Parts::wants_writer(Clock::duration setup, Clock::time_point now) const {
  if (closed()) return false;
  const double seconds = std::chrono::duration<double>(now - sampled_at_).count();
  // Bytes copied since the sample, per second and per writer present at the sample. With no time
  // elapsed the rate is zero, so the untaken bytes need only exceed min_part.
  const double per_writer = seconds > 0 ? static_cast<double>(copied_ - sampled_) / seconds / sampled_writers_ : 0;
  const double meanwhile = per_writer * writers_ * std::chrono::duration<double>(setup).count();
  return static_cast<double>(untaken()) > meanwhile + static_cast<double>(min_part_);
}

void Parts::resample(Clock::duration setup, Clock::time_point now) {
  // A new sample starts only once half a set-up has passed since the last one.
  if (closed() || now - sampled_at_ < setup / 2) return;
  sampled_ = copied_;
  sampled_at_ = now;
  sampled_writers_ = writers_;
}

}  // namespace vantorel::sessions::transfer
