#include "sessions/transfer_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vantorel::sessions::transfer {

using Clock = std::chrono::steady_clock;

namespace {

// Bytes libssh2 took off the socket on this thread. A call that reads a
// packet meant for another channel still answers "would block", so a round
// in which anything was read is never followed by a wait on the socket: the
// channel it was meant for may not have looked since.
thread_local unsigned long bytes_read = 0;
thread_local LIBSSH2_RECV_FUNC((*inner_recv)) = nullptr;

LIBSSH2_RECV_FUNC(counting_recv) {
  ssize_t n = inner_recv(socket, buffer, length, flags, abstract);
  if (n > 0) bytes_read += static_cast<unsigned long>(n);
  return n;
}

}  // namespace

void Loop::spawn(Co<int> job) {
  auto h = job.handle();
  jobs_.push_back(Job{std::move(job), h, nullptr, nullptr});
  ++moves_;
}

// Shut down, the socket shows hung up to libssh2 too, so that every call
// after it fails at once, even the closes behind a packet left half sent.
void Loop::give_up_link() {
  dead_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Loop::wait_on_socket(Clock::time_point last_move) {
  // A slice at most: a job that waits on another job and not on the socket
  // is looked at again even when nothing arrives.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_move + limit_ - Clock::now());
  if (left.count() <= 0) {
    timed_out_ = true;
    give_up_link();
    return;
  }
  pollfd p{fd_, POLLIN, 0};
  if ((directions_ & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) p.events |= POLLOUT;
  const int slice = static_cast<int>(std::min<long long>(left.count(), 1000));
  while (::poll(&p, 1, slice) < 0 && errno == EINTR) {
  }
  // Nobody moved and the socket is closed or failed: nothing will come.
  char c;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
      ((p.revents & POLLIN) != 0 && ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0))
    give_up_link();
}

void Loop::run() {
  libssh2_session_set_blocking(session_, 0);
  auto* previous = libssh2_session_callback_set2(session_, LIBSSH2_CALLBACK_RECV,
                                                 reinterpret_cast<libssh2_cb_generic*>(&counting_recv));
  auto* saved_inner = inner_recv;
  inner_recv = reinterpret_cast<decltype(inner_recv)>(previous);
  auto restore = [&] {
    libssh2_session_callback_set2(session_, LIBSSH2_CALLBACK_RECV, previous);
    inner_recv = saved_inner;
    libssh2_session_set_blocking(session_, 1);
  };
  try {
    rounds();
  } catch (...) {
    // Calls left half done cannot be finished: end the link, not the process.
    ::shutdown(fd_, SHUT_RDWR);
    jobs_.clear();
    restore();
    close_orphans();
    throw;
  }
  restore();
  close_orphans();
}

Loop::~Loop() {
  jobs_.clear();
  close_orphans();
}

// Blocking by now: on a live link each close waits for its answer, on a
// dead one (shut down by now) it fails at once, and either way libssh2
// frees what it closes.
void Loop::close_orphans() noexcept {
  for (LIBSSH2_SFTP_HANDLE* h : orphan_handles_) libssh2_sftp_close_handle(h);
  orphan_handles_.clear();
  for (LIBSSH2_SFTP* sftp : orphan_channels_) libssh2_sftp_shutdown(sftp);
  orphan_channels_.clear();
}

Co<long> RemoteHandle::close() {
  if (handle_ == nullptr) co_return 0;
  const long rc = co_await call(*loop_, [this] { return libssh2_sftp_close_handle(handle_); });
  if (!loop_->would_block(rc)) handle_ = nullptr;
  co_return rc;
}

Co<long> SftpChannel::shutdown() {
  if (loop_->holds_orphan_handles()) co_return 0;
  const long rc = co_await call(*loop_, [this] { return libssh2_sftp_shutdown(sftp_); });
  if (!loop_->would_block(rc)) sftp_ = nullptr;
  co_return rc;
}

void Loop::rounds() {
  auto last_move = Clock::now();
  while (!jobs_.empty()) {
    const unsigned long before = moves_;
    const unsigned long read_before = bytes_read;
    directions_ = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      current_ = &*it;
      if (it->retry != nullptr) {
        if (it->retry(it->retry_ctx)) {
          it->retry = nullptr;
          it->resume_at.resume();
        } else {
          directions_ |= libssh2_session_block_directions(session_);
        }
      } else {
        it->resume_at.resume();
      }
      current_ = nullptr;
      if (it->co.handle().done()) {
        // The job's own failure surfaces here, as from a blocking call.
        (void)it->co.await_resume();
        it = jobs_.erase(it);
        ++moves_;
      } else {
        ++it;
      }
    }
    if (moves_ != before || bytes_read != read_before) last_move = Clock::now();
    if (moves_ != before) continue;
    if (bytes_read == read_before && !dead_) wait_on_socket(last_move);
  }
}

}  // namespace vantorel::sessions::transfer
