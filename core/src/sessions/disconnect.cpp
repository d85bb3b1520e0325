// Emptying the whole registry at once.
#include "sessions/manager.hpp"

namespace vantorel::sessions {
namespace {

constexpr int kByApplication = SSH_DISCONNECT_BY_APPLICATION;  // reason 11

void send_disconnect(const SharedSession& shared) {
  auto guard = shared->lock();  // waits for a command or file operation in progress
  if (guard.poisoned()) return;
  if (LIBSSH2_SESSION* s = guard->session.session())
    libssh2_session_disconnect_ex(s, kByApplication, "Disconnect All", "");
}

}  // namespace

Task<void> SessionManager::disconnect_all() {
  auto sessions = co_await sessions_->lock();
  for (auto& entry : *sessions) {
    detach_blocking([shared = entry.second] { send_disconnect(shared); });
  }
  sessions->clear();
  {
    auto shells = co_await shells_->lock();
    for (auto& entry : *shells) (void)entry.second.sender.send(ShellClose{});
    shells->clear();
  }
}

}  // namespace vantorel::sessions
