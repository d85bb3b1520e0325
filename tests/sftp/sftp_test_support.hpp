#pragma once
// Shared set-up of the remote file tests: a runtime, a registry, connections
// to the fixture's sshd registered under chosen ids, and a scratch tree built
// as the test user.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <string>
#include <utility>

#include "fixtures/sessions.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"

namespace vantorel::sftp_test {

using sessions::SessionManager;
using sessions::SharedSession;
using sessions::SshSession;
using vantorel::testing::SshServer;

using vantorel::testing::run;

// Single quotes for /bin/sh, so any name can be put on a command line.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

class RemoteFiles : public ::testing::Test {
 protected:
  SshServer& server = SshServer::shared();
  Runtime rt{2};
  SessionManager manager;

  // A fresh authenticated connection to the fixture's server.
  SharedSession open_connection() {
    auto s = testing::open_session(server);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? *s : nullptr;
  }

  void put(const std::string& id, SharedSession s) { testing::put_session(manager, rt, id, std::move(s)); }

  SharedSession connect_as(const std::string& id) {
    auto s = open_connection();
    put(id, s);
    return s;
  }

  bool registered(const std::string& id) { return run(rt, manager.has_session(id)); }

  void sh(const std::string& command) { ASSERT_EQ(server.run_as_user(command), 0) << command; }
};

}  // namespace vantorel::sftp_test
