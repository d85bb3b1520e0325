#include "sessions/manager.hpp"
#include "sessions/session_ids.hpp"

namespace vantorel::sessions {

SessionManager::SessionManager()
    : sessions_(std::make_shared<AsyncGuarded<SessionMap>>()), shells_(std::make_shared<AsyncGuarded<ShellMap>>()) {}

Task<Result<ConnectionInfo>> SessionManager::get_connection_info(std::string session_id) {
  SharedSession found;
  {
    auto map = co_await sessions_->lock();
    auto it = map->find(session_id);
    if (it == map->end()) it = map->find(std::string(session_ids::kMainConnection));
    if (it == map->end()) co_return fail("Session not found");
    found = it->second;
  }
  // The connection's mutex may be held for a whole remote command: wait for it
  // on the blocking pool, never on a task worker.
  // A named job: see blocking() (base/runtime.hpp).
  auto copy = [found]() -> Result<ConnectionInfo> {
    auto guard = found->lock_unpoisoned();
    if (!guard) return fail(guard.error());
    const SshSession& s = **guard;
    return ConnectionInfo{s.host, s.port, s.username, s.key_path, s.password};
  };
  co_return co_await blocking(std::move(copy));
}

Task<Result<SharedSession>> SessionManager::get_sftp_session_target(std::string session_id) {
  auto map = co_await sessions_->lock();
  if (auto it = map->find(session_ids::sftp_id(session_id)); it != map->end()) co_return it->second;
  if (auto it = map->find(session_id); it != map->end()) co_return it->second;
  co_return fail("Session not found");
}

Task<bool> SessionManager::has_session(std::string session_id) {
  auto map = co_await sessions_->lock();
  co_return map->contains(session_id);
}

}  // namespace vantorel::sessions
