// Emptying the whole registry at once.
#include <memory>
#include <optional>

#include "base/memory.hpp"
#include "sessions/manager.hpp"

namespace vantorel::sessions {
namespace {

constexpr int kByApplication = SSH_DISCONNECT_BY_APPLICATION;  // reason 11

// On a free connection: the disconnect message, then the socket goes. Sent
// without blocking: a link that takes nothing more gets no message.
void send_disconnect(SessionCell::Guard guard, const SessionCell& cell) {
  if (!guard.poisoned())
    if (LIBSSH2_SESSION* s = guard->session.session()) {
      libssh2_session_set_blocking(s, 0);
      libssh2_session_disconnect_ex(s, kByApplication, "Disconnect All", "");
      libssh2_session_set_blocking(s, 1);
    }
  cell.shut_down();
}

// A connection busy with an operation cannot send the message: its socket
// is shut down at once, so that the operation ends now instead of running
// on a connection nobody can reach any more. An idle one sends it first, on
// the blocking pool; nothing waits for either.
void drop(const SharedSession& cell) {
  auto guard = cell->try_lock();
  if (!guard) {
    cell->shut_down();
    return;
  }
  auto box = std::make_shared<std::optional<SessionCell::Guard>>(std::move(*guard));
  auto sent = detach_blocking([box, cell] {
    SessionCell::Guard g = std::move(**box);
    box->reset();
    send_disconnect(std::move(g), *cell);
  });
  if (!sent) cell->shut_down();
}

}  // namespace

Task<void> SessionManager::disconnect_all() {
  {
    auto sessions = co_await sessions_->lock();
    for (auto& entry : *sessions) drop(entry.second);
    sessions->clear();
    {
      auto shells = co_await shells_->lock();
      for (auto& entry : *shells) (void)entry.second.sender.send(ShellClose{});
      shells->clear();
    }
  }
  release_free_memory_later();
}

}  // namespace vantorel::sessions
