// Remote commands: one exec channel per call on the session's registered
// connection, stdout and stderr collected whole.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/memory.hpp"
#include "base/timeouts.hpp"
#include "base/utf8.hpp"
#include "sessions/manager.hpp"
#include "sessions/on_connection.hpp"
#include "sessions/ssh_handles.hpp"
#include "sessions/session_ids.hpp"

namespace vantorel::sessions {

namespace {

constexpr unsigned kExecWindow = 2 * 1024 * 1024;
constexpr unsigned kExecPacket = 32 * 1024;

// Switches a session to non-blocking mode for one scope.
class NonBlocking {
 public:
  explicit NonBlocking(LIBSSH2_SESSION* s) : s_(s) { libssh2_session_set_blocking(s_, 0); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;
  ~NonBlocking() { libssh2_session_set_blocking(s_, 1); }

 private:
  LIBSSH2_SESSION* s_;
};

// libssh2's own text when a blocking call runs out of time.
constexpr const char* kTimeoutText = "Timed out waiting on socket";

// What one stream may hold: past it the command is given up, so a command
// that prints without end neither fills the memory nor holds the connection.
constexpr std::size_t kMaxStreamBytes = std::size_t{64} << 20;

// An answer from which this much is freed is worth giving back to the system.
constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;

// Appends without the string's capacity ever growing past the bound.
bool append_bounded(std::string& dest, const char* bytes, std::size_t n) {
  const std::size_t need = dest.size() + n;
  if (need > kMaxStreamBytes) return false;
  if (need > dest.capacity()) dest.reserve(std::min(kMaxStreamBytes, std::max(need, 2 * dest.capacity())));
  dest.append(bytes, n);
  return true;
}

// Reads standard output and standard error side by side until the channel's
// end, then waits for the server to close it, all without blocking calls.
// Reading one after the other stalls: bytes queued for the unread stream keep
// the channel window shut, so a command that fills it with standard error
// never gets to close standard output. The connection's time-out for
// blocking calls still bounds how long nothing may arrive; halfway through a
// silence a keepalive asks the server for an answer, so that a command that
// is merely silent is told from a link that is gone. Only the latter shuts
// the connection down.
Status read_streams(libssh2::Connection& conn, LIBSSH2_CHANNEL* channel, std::string& out, std::string& err) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  LIBSSH2_SESSION* session = conn.session();
  NonBlocking non_blocking(session);
  auto last_data = Clock::now();
  bool ended = false;   // both streams at their end
  bool probed = false;  // a keepalive went out during this silence
  bool answered = false;
  char buf[32 * 1024];
  for (;;) {
    bool progress = false;
    if (!ended) {
      bool drained = true;
      for (auto [stream, dest] : {std::pair{0, &out}, std::pair{SSH_EXTENDED_DATA_STDERR, &err}}) {
        for (;;) {
          ssize_t n = libssh2_channel_read_ex(channel, stream, buf, sizeof buf);
          if (n > 0) {
            if (!append_bounded(*dest, buf, static_cast<std::size_t>(n)))
              return fail(fmt::format("Command {}output exceeds {} MiB", dest == &err ? "error " : "",
                                      kMaxStreamBytes >> 20));
            progress = true;
            continue;
          }
          if (n == LIBSSH2_ERROR_EAGAIN)
            drained = false;
          else if (n < 0)
            return fail(libssh2::session_error_message(session));
          break;
        }
      }
      // Both streams answered 0: libssh2 has seen their end (EOF or close).
      ended = drained;
    }
    if (ended) {
      const int rc = libssh2_channel_wait_closed(channel);
      if (rc == 0) return {};
      if (rc != LIBSSH2_ERROR_EAGAIN) return fail(libssh2::session_error(session, rc));
    }
    if (progress) {
      last_data = Clock::now();
      probed = answered = false;
      continue;
    }

    const auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - last_data);
    if (idle >= timeouts::kSshSession) {
      if (!answered) conn.shut_down();
      if (ended) return fail(ssh_session_error_text(LIBSSH2_ERROR_TIMEOUT, kTimeoutText));
      return fail(kTimeoutText);
    }
    if (!probed && idle >= timeouts::kCommandKeepalive) {
      pollfd w{conn.fd(), POLLOUT, 0};
      // A probe that could not go out whole would leave libssh2 half a
      // packet to finish in place of the next one: only a writable socket gets one.
      if (::poll(&w, 1, 0) == 1 && (w.revents & POLLOUT) != 0) {
        int next = 0;
        // Configured for this one probe only: while keepalives are on,
        // libssh2's blocking calls give up at the next keepalive instead
        // of at the session's time-out.
        libssh2_keepalive_config(session, 1, 1);
        const int sent = libssh2_keepalive_send(session, &next);
        libssh2_keepalive_config(session, 1, 0);
        if (sent != 0) {
          conn.shut_down();
          return fail(kTimeoutText);
        }
        probed = true;
      }
    }
    const milliseconds left = (probed ? timeouts::kSshSession : timeouts::kCommandKeepalive) - idle;
    const int wait_ms = static_cast<int>(std::max<milliseconds::rep>(1, left.count()));
    const int dirs = libssh2_session_block_directions(session);
    pollfd p{conn.fd(), 0, 0};
    if ((dirs & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || dirs == 0) p.events |= POLLIN;
    if ((dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) p.events |= POLLOUT;
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return fail(last_os_error_text());
    if (ready > 0 && probed && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) answered = true;
  }
}

Result<CommandResult> read_result(libssh2::Connection& conn, LIBSSH2_CHANNEL* channel, const std::string& command) {
  LIBSSH2_SESSION* session = conn.session();
  int rc = libssh2_channel_process_startup(channel, "exec", sizeof "exec" - 1, command.data(),
                                           static_cast<unsigned>(command.size()));
  if (rc != 0) return fail(libssh2::session_error(session, rc));

  CommandResult result;
  if (auto st = read_streams(conn, channel, result.output, result.stderr_text); !st) return fail(st.error());
  if (!utf8::is_valid(result.output) || !utf8::is_valid(result.stderr_text))
    return fail("stream did not contain valid UTF-8");
  result.exit_code = libssh2_channel_get_exit_status(channel);
  return result;
}

Result<CommandResult> run_exec(libssh2::Connection& conn, const std::string& command) {
  conn.reap_abandoned();
  LIBSSH2_SESSION* session = conn.session();
  libssh2::ChannelPtr channel(
      libssh2_channel_open_ex(session, "session", sizeof "session" - 1, kExecWindow, kExecPacket, nullptr, 0));
  if (!channel) return fail(libssh2::session_error(session));
  auto result = read_result(conn, channel.get(), command);
  // A failed command may still be running (a time-out, output past the
  // bound): freeing its channel in blocking mode would wait for it, up to
  // another time-out, while the connection stays locked.
  if (!result) conn.abandon(std::move(channel));
  return result;
}

}  // namespace

json CommandResult::to_json() const {
  // nlohmann::json keeps keys sorted: exitCode, output, stderr, success.
  return json{{"exitCode", exit_code}, {"output", output}, {"stderr", stderr_text}, {"success", exit_code == 0}};
}

Task<Result<CommandResult>> SessionManager::execute_command(std::string session_id, std::string command) {
  SharedSession found;
  {
    auto map = co_await sessions_->lock();
    auto it = map->find(session_id);
    if (it == map->end()) {
      const auto base = session_ids::aux_base(session_id);
      if (!base) co_return fail("Session not found");
      it = map->find(std::string(*base));
      if (it == map->end()) co_return fail("Session not found even after fallback");
    }
    found = it->second;
  }

  auto job = [command = std::move(command)](SshSession& s) { return run_exec(s.session, command); };
  auto result = co_await on_connection(std::move(found), std::move(job));
  if (result && result->output.size() + result->stderr_text.size() >= kLargeAnswerBytes) release_free_memory_later();
  co_return result;
}

}  // namespace vantorel::sessions
