// Remote commands: one exec channel per call on the session's registered
// connection, stdout and stderr collected whole.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "sessions/manager.hpp"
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

// Reads standard output and standard error side by side until the channel's
// end. Reading one after the other stalls: bytes queued for the unread stream
// keep the channel window shut, so a command that fills it with standard
// error never gets to close standard output. The connection's time-out for
// blocking calls still bounds how long nothing may arrive.
Status read_streams(const libssh2::Connection& conn, LIBSSH2_CHANNEL* channel, std::string& out, std::string& err) {
  LIBSSH2_SESSION* session = conn.session();
  const long timeout_ms = libssh2_session_get_timeout(session);
  NonBlocking non_blocking(session);
  auto last_data = std::chrono::steady_clock::now();
  char buf[32 * 1024];
  for (;;) {
    bool progress = false;
    bool drained = true;
    for (auto [stream, dest] : {std::pair{0, &out}, std::pair{SSH_EXTENDED_DATA_STDERR, &err}}) {
      for (;;) {
        ssize_t n = libssh2_channel_read_ex(channel, stream, buf, sizeof buf);
        if (n > 0) {
          dest->append(buf, static_cast<std::size_t>(n));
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
    if (drained) return {};
    if (progress) {
      last_data = std::chrono::steady_clock::now();
      continue;
    }

    int wait_ms = -1;
    if (timeout_ms > 0) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_data);
      if (idle.count() >= timeout_ms) return fail(kTimeoutText);
      wait_ms = static_cast<int>(timeout_ms - idle.count());
    }
    const int dirs = libssh2_session_block_directions(session);
    pollfd p{conn.fd(), 0, 0};
    if ((dirs & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || dirs == 0) p.events |= POLLIN;
    if ((dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) p.events |= POLLOUT;
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return fail(last_os_error_text());
  }
}

Result<CommandResult> read_result(const libssh2::Connection& conn, LIBSSH2_CHANNEL* channel,
                                  const std::string& command) {
  LIBSSH2_SESSION* session = conn.session();
  int rc = libssh2_channel_process_startup(channel, "exec", sizeof "exec" - 1, command.data(),
                                           static_cast<unsigned>(command.size()));
  if (rc != 0) return fail(libssh2::session_error(session, rc));

  CommandResult result;
  if (auto st = read_streams(conn, channel, result.output, result.stderr_text); !st) return fail(st.error());
  if (!utf8::is_valid(result.output) || !utf8::is_valid(result.stderr_text))
    return fail("stream did not contain valid UTF-8");

  rc = libssh2_channel_wait_closed(channel);
  if (rc != 0) return fail(libssh2::session_error(session, rc));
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
  // A failed command may still be running (a time-out): freeing its channel
  // in blocking mode would wait for it, up to another time-out, while the
  // connection stays locked.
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

  // A named job: see blocking() (base/runtime.hpp).
  auto job = [found = std::move(found), command = std::move(command)]() -> Result<CommandResult> {
    auto guard = found->lock_unpoisoned();
    if (!guard) return fail(guard.error());
    return run_exec((*guard)->session, command);
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace vantorel::sessions
