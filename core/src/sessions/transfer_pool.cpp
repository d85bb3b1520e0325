#include "sessions/transfer_pool.hpp"

namespace vantorel::sessions::transfer {

std::size_t waiting_copies(std::deque<FileJob>& queue, bool walk_done, std::optional<Clock::duration> setup,
                           Clock::time_point now) {
  std::size_t n = 0;
  for (FileJob& job : queue) {
    if (!job.split || !setup) {
      ++n;
      continue;
    }
    if (job.split->parts.wants_writer(*setup, now)) ++n;
    job.split->parts.resample(*setup, now);
  }
  if (!walk_done && n > 0) --n;
  return n;
}

void ChannelPool::more_channels() {
  if (refused_ || opening_ > 0 || channels_ >= tuning_.max_channels) return;
  if (waiting_copies(queue_, walk_done_, setup_time_, Clock::now()) <= static_cast<std::size_t>(idle_)) return;
  ++channels_;
  ++opening_;
  loop_.spawn(extra_channel());
}

Co<int> ChannelPool::hand_out(LIBSSH2_SFTP* sftp, FileJob job) {
  job.seq = next_seq_++;
  queue_.push_back(std::move(job));
  loop_.moved();
  more_channels();
  while (queue_.size() >= tuning_.queue_ahead && !failure_) {
    bool took = false;
    if (channels_ == 1) took = co_await take_one(sftp);
    if (!took) co_await loop_.next_round();
  }
  co_return 0;
}

void ChannelPool::walk_failed(std::string text) { fail_at(next_seq_++, std::move(text)); }

Co<int> ChannelPool::walk_ended(LIBSSH2_SFTP* sftp) {
  walk_done_ = true;
  loop_.moved();
  co_return co_await take_jobs(sftp);
}

void ChannelPool::add_writers(FileJob join) {
  queue_.push_front(std::move(join));
  loop_.moved();
  more_channels();
}

void ChannelPool::fail_at(std::uint64_t seq, std::string text) {
  if (!failure_ || seq < failure_->first) failure_.emplace(seq, std::move(text));
  loop_.moved();
}

// Runs the first job of the queue this channel can take. A split file stays
// in the queue until all of its parts are taken, and is passed over while it
// has all the writers it wants. False: nothing to take.
Co<bool> ChannelPool::take_one(LIBSSH2_SFTP* sftp) {
  auto it = queue_.begin();
  for (; it != queue_.end() && it->split; ++it) {
    const Parts& parts = it->split->parts;
    if (!parts.going()) {
      queue_.erase(it);
      co_return true;
    }
    if (parts.has_room()) break;
  }
  if (it == queue_.end()) co_return false;
  FileJob job = *it;
  if (!job.split) {
    queue_.erase(it);
    more_channels();  // for the copy after this one
  }
  if (stops(job.seq)) co_return true;
  CopyStatus st = co_await copy_(sftp, job);
  if (!st && !is_stopped(st)) fail_at(job.seq, failure_text(st));
  co_return true;
}

// Takes jobs off the queue until the walk has ended and the queue is empty.
Co<int> ChannelPool::take_jobs(LIBSSH2_SFTP* sftp) {
  for (;;) {
    const bool took = co_await take_one(sftp);
    if (took) continue;
    if (queue_.empty() && (walk_done_ || failure_)) co_return 0;
    ++idle_;
    co_await loop_.next_round();
    --idle_;
  }
}

// A channel beyond the first, given up quietly when the server refuses it.
Co<int> ChannelPool::extra_channel() {
  const auto started = Clock::now();
  LIBSSH2_SFTP* opened = co_await call_ptr(loop_, [this] { return libssh2_sftp_init(session_); });
  SftpChannel sftp(loop_, opened);
  --opening_;
  if (!sftp) {
    refused_ = true;
    --channels_;
    co_return 0;
  }
  setup_time_ = Clock::now() - started;
  (void)co_await take_jobs(sftp.get());
  (void)co_await sftp.shutdown();
  --channels_;
  co_return 0;
}

}  // namespace vantorel::sessions::transfer
