#include <sys/socket.h>

#include "sessions/manager.hpp"
#include "sessions/session_ids.hpp"

namespace vantorel::sessions {

SessionCell::SessionCell(SshSession s) : PoisonMutex<SshSession>(std::move(s)), fd_(-1) {
  auto g = lock();  // nobody else can hold it yet
  info_ = g->info;
  fd_ = g->session.fd();
}

void SessionCell::shut_down() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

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
  // The credentials never change after registration: no wait for a command
  // or file operation that holds the connection. The poison mark is read the same way.
  if (found->poisoned()) co_return fail("Poison");
  co_return found->info();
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
