#pragma once
// Several SFTP channels of one connection driven from one thread: each job
// is a coroutine that makes libssh2 calls without blocking and suspends
// where a call would block; the loop resumes the jobs in turn and waits on
// the socket only once none of them can move.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::sessions::transfer {

class Loop;

// A lazily started coroutine whose caller resumes when it ends.
template <class T>
class [[nodiscard]] Co {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;

    Co get_return_object() { return Co(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto c = h.promise().continuation;
        return c ? c : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { error = std::current_exception(); }
  };

  explicit Co(std::coroutine_handle<promise_type> h) : h_(h) {}
  Co(Co&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Co(const Co&) = delete;
  Co& operator=(const Co&) = delete;
  ~Co() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return std::move(*h_.promise().value);
  }

  std::coroutine_handle<promise_type> handle() const { return h_; }

 private:
  std::coroutine_handle<promise_type> h_;
};

class Loop {
 public:
  // `fd` is the session's socket, waited on while no job can move.
  Loop(LIBSSH2_SESSION* session, int fd, std::chrono::milliseconds silence_limit)
      : session_(session), fd_(fd), limit_(silence_limit) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  // Starts a job in the next round; the loop owns it until it ends.
  void spawn(Co<int> job);
  // Runs every job to its end. The session is non-blocking meanwhile. When
  // the link stays silent past the limit, the socket is shut down so that
  // every pending call fails at once, and timed_out() turns true. A job that
  // throws ends the link and the other jobs, and run() throws it on.
  void run();
  bool timed_out() const { return timed_out_; }
  // The link is gone (silent past the limit, or closed under us): calls that
  // would block are not repeated, since libssh2 may never finish them.
  bool dead() const { return dead_; }

  // Something moved: a call completed, or a job changed shared state.
  void moved() { ++moves_; }

  // Parks the job until `retry(ctx)` says its call has completed; the loop
  // tries it once a round, and waits on the socket when no job moved.
  void park(std::coroutine_handle<> h, bool (*retry)(void*), void* ctx) {
    current_->resume_at = h;
    current_->retry = retry;
    current_->retry_ctx = ctx;
    directions_ |= libssh2_session_block_directions(session_);
  }
  bool would_block(long rc) const { return rc == LIBSSH2_ERROR_EAGAIN; }
  template <class P>
  bool would_block(P* p) const {
    return p == nullptr && libssh2_session_last_errno(session_) == LIBSSH2_ERROR_EAGAIN;
  }

  // Suspends until the next round, while waiting on another job.
  struct Pause {
    Loop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      loop.current_->resume_at = h;
      loop.current_->retry = nullptr;
    }
    void await_resume() const noexcept {}
  };
  Pause next_round() { return {*this}; }

  // Handles and channels whose job ended before closing them: the loop ended
  // on a throw, or a close was given up on a dead link. The loop closes them
  // once its jobs are gone, the handles before the channels they belong to.
  void adopt(LIBSSH2_SFTP_HANDLE* handle) { orphan_handles_.push_back(handle); }
  void adopt(LIBSSH2_SFTP* channel) { orphan_channels_.push_back(channel); }
  bool holds_orphan_handles() const { return !orphan_handles_.empty(); }

 private:
  struct Job {
    Co<int> co;
    std::coroutine_handle<> resume_at;
    bool (*retry)(void*) = nullptr;
    void* retry_ctx = nullptr;
  };
  void rounds();
  void wait_on_socket(std::chrono::steady_clock::time_point last_move);
  void give_up_link();
  void close_orphans() noexcept;

  LIBSSH2_SESSION* session_;
  int fd_;
  std::chrono::milliseconds limit_;
  // Before the jobs: their frames hand what they still hold to these.
  std::vector<LIBSSH2_SFTP_HANDLE*> orphan_handles_;
  std::vector<LIBSSH2_SFTP*> orphan_channels_;
  std::list<Job> jobs_;
  Job* current_ = nullptr;
  unsigned long moves_ = 0;
  int directions_ = 0;
  bool timed_out_ = false;
  bool dead_ = false;
};

// Repeats a libssh2 call until it no longer would block; the loop's other
// jobs run in between. An awaiter, not a coroutine: a call that completes
// at once costs no frame, and none of them deepens the stack.
template <class F, class R>
class Call {
 public:
  Call(Loop& loop, F f) : loop_(loop), f_(std::move(f)) {}
  bool await_ready() { return attempt(); }
  void await_suspend(std::coroutine_handle<> h) { loop_.park(h, &Call::retry, this); }
  R await_resume() { return result_; }

 private:
  static bool retry(void* self) { return static_cast<Call*>(self)->attempt(); }
  bool attempt() {
    result_ = f_();
    if (!loop_.would_block(result_)) {
      loop_.moved();
      return true;
    }
    return loop_.dead();  // given up: the result stands as it is
  }

  Loop& loop_;
  F f_;
  R result_{};
};

// For a call that answers with a number (LIBSSH2_ERROR_EAGAIN: would block).
template <class F>
auto call(Loop& loop, F f) {
  return Call<F, long>(loop, std::move(f));
}

// For a call that answers with a pointer (NULL and EAGAIN: would block).
template <class F>
auto call_ptr(Loop& loop, F f) {
  return Call<F, decltype(f())>(loop, std::move(f));
}

// An SFTP file or directory handle opened by a job. The job closes it with
// co_await close(); libssh2 frees it then, whatever the server answers. One
// still open when its owner goes (the job's frame destroyed by a throw, or a
// close given up on a dead link) is handed to the loop, which closes it.
class RemoteHandle {
 public:
  RemoteHandle() = default;
  RemoteHandle(Loop& loop, LIBSSH2_SFTP_HANDLE* handle) : loop_(&loop), handle_(handle) {}
  RemoteHandle(RemoteHandle&& o) noexcept : loop_(o.loop_), handle_(std::exchange(o.handle_, nullptr)) {}
  RemoteHandle& operator=(RemoteHandle&& o) noexcept {
    if (this != &o) {
      hand_back();
      loop_ = o.loop_;
      handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
  }
  ~RemoteHandle() { hand_back(); }

  LIBSSH2_SFTP_HANDLE* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  Co<long> close();

 private:
  void hand_back() noexcept {
    if (handle_ != nullptr) loop_->adopt(std::exchange(handle_, nullptr));
  }
  Loop* loop_ = nullptr;
  LIBSSH2_SFTP_HANDLE* handle_ = nullptr;
};

// An SFTP channel opened by a job, shut down by it with co_await
// shutdown(), or else handed to the loop as RemoteHandle is. While the loop
// holds handles that may be this channel's, the channel waits for them.
class SftpChannel {
 public:
  SftpChannel(Loop& loop, LIBSSH2_SFTP* sftp) : loop_(&loop), sftp_(sftp) {}
  SftpChannel(const SftpChannel&) = delete;
  SftpChannel& operator=(const SftpChannel&) = delete;
  ~SftpChannel() {
    if (sftp_ != nullptr) loop_->adopt(sftp_);
  }

  LIBSSH2_SFTP* get() const { return sftp_; }
  explicit operator bool() const { return sftp_ != nullptr; }
  Co<long> shutdown();

 private:
  Loop* loop_;
  LIBSSH2_SFTP* sftp_;
};

}  // namespace vantorel::sessions::transfer
