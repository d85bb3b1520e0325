#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "fixtures/ssh_server.hpp"
#include "sessions/manager.hpp"

using vantorel::sessions::SessionManager;
using vantorel::testing::SshServer;

TEST(ConnectSmoke, KeyFile) {
  auto& srv = SshServer::shared();
  auto r = SessionManager::connect_sync(srv.host(), srv.port(), srv.user(), srv.keys().ed25519, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
}
