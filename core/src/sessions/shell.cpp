// Interactive shells: each runs on a detached thread of its own with its own
// connection; the registry reaches it only through its message queue.
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/timeouts.hpp"
#include "base/unique_fd.hpp"
#include "sessions/manager.hpp"
#include "sessions/shell_threads.hpp"
#include "sessions/terminal_output.hpp"

namespace vantorel::sessions {
namespace {

constexpr std::size_t kReadSize = 8192;
constexpr std::string_view kInputFullText =
    "Shell write refused: more than 64 MiB of input would wait for the remote side";

// Wakes the polling loop when a message is queued or a sender goes away.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  int fd() const { return fd_.get(); }
  void signal() const {
    const std::uint64_t one = 1;
    if (fd_) (void)!::write(fd_.get(), &one, sizeof one);
  }
  void clear() const {
    std::uint64_t v;
    if (fd_) (void)!::read(fd_.get(), &v, sizeof v);
  }

 private:
  unique_fd fd_;
};

// Everything open_shell hands over to the thread; nothing of it is shared.
struct ShellStart {
  EventSinkPtr app;
  ShellReceiver rx;
  std::string session_id;
  ConnectionInfo info;
  std::uint32_t cols;
  std::uint32_t rows;
  OneshotSender<Status> report;
};

// A message the channel has not fully taken yet.
struct PendingData {
  std::string bytes;
  std::size_t sent = 0;
};
using PendingOp = std::variant<std::monostate, PendingData, ShellResize>;

class ShellRun {
 public:
  explicit ShellRun(ShellStart& st) : st_(st) {}

  void run() {
    if (!start()) return;
    drain();
    (void)st_.report.send(Status{});  // nobody waiting any more is fine
    loop();
  }

  ~ShellRun() { release(); }

 private:
  bool start() {
    auto connected = SessionManager::connect_sync(st_.info);
    if (!connected) return refuse(connected.error());
    conn_ = std::move(connected->connection);
    LIBSSH2_SESSION* s = conn_.session();
    channel_.reset(libssh2_channel_open_session(s));
    if (!channel_) return refuse(libssh2::session_error(s));
    static constexpr char kTerm[] = "xterm-256color";
    int rc = libssh2_channel_request_pty_ex(channel_.get(), kTerm, sizeof kTerm - 1, nullptr, 0,
                                            static_cast<int>(st_.cols), static_cast<int>(st_.rows), 0, 0);
    if (rc != 0) return refuse(libssh2::session_error(s, rc));
    rc = libssh2_channel_shell(channel_.get());
    if (rc != 0) return refuse(libssh2::session_error(s, rc));
    return true;
  }

  bool refuse(std::string message) {
    (void)st_.report.send(fail(std::move(message)));
    return false;
  }

  // Login banner and first prompt reach the page before open_shell answers.
  // Output that never pauses must not keep the shell unregistered, where
  // nothing can answer, stop or close it.
  void drain() {
    LIBSSH2_SESSION* s = conn_.session();
    libssh2_session_set_blocking(s, 1);
    const auto end = std::chrono::steady_clock::now() + timeouts::kShellDrainMost;
    std::size_t drained = 0;
    while (drained < timeouts::kShellDrainMostBytes) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;  // a time-out of 0 would wait for ever
      libssh2_session_set_timeout(s, std::min<long>(timeouts::kShellDrainSilence.count(), left));
      const ssize_t n = libssh2_channel_read(channel_.get(), buf_.data(), buf_.size());
      if (n <= 0) return;
      emit(static_cast<std::size_t>(n));
      drained += static_cast<std::size_t>(n);
    }
  }

  void loop() {
    LIBSSH2_SESSION* s = conn_.session();
    libssh2_session_set_blocking(s, 0);
    libssh2_session_set_timeout(s, 0);
    auto wake = std::make_shared<WakeFd>();
    if (wake->fd() >= 0) st_.rx.set_wake([wake] { wake->signal(); });

    PendingOp op;
    for (;;) {
      if (std::holds_alternative<std::monostate>(op)) {
        auto msg = st_.rx.try_recv();
        if (!msg) {
          // Displaced by an overlapping open: nobody can reach this shell.
          if (!st_.rx.has_senders()) return;
        } else if (std::holds_alternative<ShellClose>(*msg)) {
          return;
        } else if (auto* d = std::get_if<ShellData>(&*msg)) {
          if (!d->bytes.empty()) op = PendingData{std::move(d->bytes)};
        } else {
          op = std::get<ShellResize>(*msg);
        }
      } else if (st_.rx.close_queued() || !st_.rx.has_senders()) {
        // Leaving must not wait for a remote side that no longer reads.
        return;
      }

      const bool write_blocked = advance(op);

      const ssize_t n = libssh2_channel_read(channel_.get(), buf_.data(), buf_.size());
      if (n > 0) {
        emit(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {  // end of the remote output
        if (auto rest = decoder_.finish(); !rest.empty()) emit_text(rest);
        return;
      }
      if (n != LIBSSH2_ERROR_EAGAIN) return;
      if (!write_blocked && !(std::holds_alternative<std::monostate>(op) && st_.rx.empty())) continue;
      wait(*wake);
    }
  }

  // Moves the pending message on as far as the channel allows; true when it
  // is held up by the connection.
  bool advance(PendingOp& op) {
    if (auto* d = std::get_if<PendingData>(&op)) {
      while (d->sent < d->bytes.size()) {
        const ssize_t rc =
            libssh2_channel_write(channel_.get(), d->bytes.data() + d->sent, d->bytes.size() - d->sent);
        if (rc > 0) {
          d->sent += static_cast<std::size_t>(rc);
          st_.rx.sent(static_cast<std::size_t>(rc));
        } else if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) {
          return true;  // window or socket full: the rest goes on a later turn
        } else {
          st_.rx.sent(d->bytes.size() - d->sent);
          break;  // the channel is gone; the read below finds out
        }
      }
      op = std::monostate{};
    } else if (auto* r = std::get_if<ShellResize>(&op)) {
      const int rc =
          libssh2_channel_request_pty_size(channel_.get(), static_cast<int>(r->cols), static_cast<int>(r->rows));
      if (rc == LIBSSH2_ERROR_EAGAIN) return true;  // must be repeated before anything else is sent
      op = std::monostate{};
    }
    return false;
  }

  void wait(const WakeFd& wake) {
    LIBSSH2_SESSION* s = conn_.session();
    const int dirs = libssh2_session_block_directions(s);
    std::array<pollfd, 2> fds{};
    fds[0].fd = conn_.fd();
    fds[0].events = POLLIN;
    if ((dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) fds[0].events |= POLLOUT;
    nfds_t count = 1;
    if (wake.fd() >= 0) {
      // Also while a write is held up: a Close must still get through.
      fds[1].fd = wake.fd();
      fds[1].events = POLLIN;
      count = 2;
    }
    // No time-out: an idle shell sleeps until the server sends, the socket
    // takes what is held up, or the queue is signalled. Cleared only after a
    // wake-up: a message queued before the poll left the eventfd set, so the
    // poll returns at once and the next turn takes it. Without an eventfd the
    // queue can only be looked at now and then.
    const int timeout_ms = count == 2 ? -1 : 10;
    if (::poll(fds.data(), count, timeout_ms) > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) wake.clear();
  }

  void emit(std::size_t n) {
    std::string text = decoder_.feed(std::string_view(buf_.data(), n));
    if (!text.empty()) emit_text(text);
  }

  void emit_text(const std::string& text) {
    if (st_.app) (void)st_.app->emit("ssh:terminal-data", terminal_data_payload(st_.session_id, text));
  }

  // Frees channel and connection without leaving either behind, also when
  // the server no longer answers.
  void release() {
    if (!conn_) return;
    LIBSSH2_SESSION* s = conn_.session();
    libssh2_session_set_blocking(s, 1);
    libssh2_session_set_timeout(s, static_cast<long>(timeouts::kShellRelease.count()));
    if (LIBSSH2_CHANNEL* raw = channel_.release()) {
      if (libssh2_channel_free(raw) != 0) {
        ::shutdown(conn_.fd(), SHUT_RDWR);
        libssh2_channel_free(raw);
      }
    }
    conn_ = libssh2::Connection();
  }

  ShellStart& st_;
  libssh2::Connection conn_;
  libssh2::ChannelPtr channel_;
  std::array<char, kReadSize> buf_{};
  TerminalDecoder decoder_;
};

std::atomic<std::size_t> g_running{0};

void shell_thread(std::unique_ptr<ShellStart> st) {
  struct Count {
    Count() { ++g_running; }
    ~Count() { --g_running; }
  } count;
  const auto owned = std::move(st);  // released before the count drops
  try {
    ShellRun(*owned).run();
  } catch (...) {
    // Without a report open_shell answers "Shell thread failed".
  }
}

}  // namespace

std::size_t running_shell_threads() { return g_running.load(); }

Task<Status> SessionManager::open_shell(EventSinkPtr app, std::string session_id, std::uint16_t cols,
                                        std::uint16_t rows) {
  {
    auto map = co_await shells_->lock();
    if (auto it = map->find(session_id); it != map->end()) {
      log_line(fmt::format("[Manager] Closing existing shell '{}' for fresh session.", session_id));
      (void)it->second.sender.send(ShellClose{});
      map->erase(it);
    }
  }

  auto info = co_await get_connection_info(session_id);
  if (!info) co_return fail(info.error());

  auto channel = make_shell_channel();
  auto report = make_oneshot<Status>();
  auto start = std::make_unique<ShellStart>(ShellStart{std::move(app), std::move(channel.receiver), session_id,
                                                       std::move(*info), cols, rows, std::move(report.first)});
  try {
    std::thread(shell_thread, std::move(start)).detach();
  } catch (const std::system_error& e) {
    co_return fail("Shell failed: " + os_error_text(e.code().value()));
  }

  auto started = co_await report.second.recv();
  if (!started) co_return fail("Shell thread failed");
  if (!*started) co_return fail("Shell failed: " + started->error());

  {
    auto map = co_await shells_->lock();
    // An overlapping open may have registered first; its thread ends once
    // its handle is gone.
    map->insert_or_assign(session_id, ShellHandle{std::move(channel.sender)});
  }
  co_return Status{};
}

Task<Status> SessionManager::write_shell(std::string session_id, std::string data) {
  {
    auto map = co_await shells_->lock();
    auto it = map->find(session_id);
    if (it == map->end()) co_return fail("Session not found");
    switch (it->second.sender.send_data(std::move(data))) {
      case DataSend::queued: co_return Status{};
      case DataSend::full: co_return fail(std::string(kInputFullText));
      case DataSend::gone: break;
    }
  }
  {
    auto map = co_await shells_->lock();
    map->erase(session_id);
  }
  co_return fail("Shell session disconnected");
}

Task<Status> SessionManager::resize_shell(std::string session_id, std::uint16_t cols, std::uint16_t rows) {
  {
    auto map = co_await shells_->lock();
    auto it = map->find(session_id);
    if (it == map->end() || it->second.sender.send(ShellResize{cols, rows})) co_return Status{};
  }
  {
    auto map = co_await shells_->lock();
    map->erase(session_id);
  }
  co_return Status{};
}

Task<Status> SessionManager::close_shell(std::string session_id) {
  auto map = co_await shells_->lock();
  if (auto it = map->find(session_id); it != map->end()) {
    (void)it->second.sender.send(ShellClose{});
    map->erase(it);
  }
  co_return Status{};
}

}  // namespace vantorel::sessions
