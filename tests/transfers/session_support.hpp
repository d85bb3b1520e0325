#pragma once
// What the remote-command and transfer tests share: a runtime to run tasks
// on, sessions registered straight into the registry, and an event sink
// that records what it was given.
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/events.hpp"
#include "base/runtime.hpp"
#include "fixtures/ssh_server.hpp"
#include "sessions/manager.hpp"

namespace vantorel::testing {

template <class T>
T run_task(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Starts a task and hands back its future, for tasks that must overlap.
template <class T>
std::future<T> start_task(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
}

struct RecordingSink : EventSink {
  bool emit(const std::string& event, const json& payload) override {
    std::lock_guard lk(m);
    events.emplace_back(event, payload);
    return true;
  }
  std::vector<std::pair<std::string, json>> taken() {
    std::lock_guard lk(m);
    return events;
  }
  std::mutex m;
  std::vector<std::pair<std::string, json>> events;
};

// Opens a connection to `server` with its ed25519 key file and registers it
// under `id`, the way a connect would, without the companion "_sftp" entry.
// `port` reaches the server some other way (through a relay).
inline void register_session(sessions::SessionManager& mgr, Runtime& rt, const std::string& id,
                             const SshServer& server, std::uint16_t port = 0) {
  std::string key = server.keys().ed25519;
  if (port == 0) port = server.port();
  auto connected = sessions::SessionManager::connect_sync(server.host(), port, server.user(), key, std::nullopt);
  if (!connected) throw std::runtime_error("connect_sync: " + connected.error());
  auto shared = std::make_shared<PoisonMutex<sessions::SshSession>>(sessions::SshSession{
      std::move(connected->connection), server.host(), server.user(), key, std::nullopt, port});
  run_task(rt, [](sessions::SessionManager& m, std::string id, sessions::SharedSession s) -> Task<int> {
    auto map = co_await m.sessions().lock();
    (*map)[id] = std::move(s);
    co_return 0;
  }(mgr, id, std::move(shared)));
}

inline sessions::SharedSession registered(sessions::SessionManager& mgr, Runtime& rt, const std::string& id) {
  return run_task(rt, [](sessions::SessionManager& m, std::string id) -> Task<sessions::SharedSession> {
    auto map = co_await m.sessions().lock();
    auto it = map->find(id);
    co_return it == map->end() ? nullptr : it->second;
  }(mgr, id));
}

}  // namespace vantorel::testing
