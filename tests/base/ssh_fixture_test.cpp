// The fixture itself: the real ssh client can log in with each kind of
// credential the tests rely on.
#include "fixtures/ssh_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.hpp"

namespace {
using vantorel::testing::SshServer;

int ssh_true(const SshServer& s, const std::string& options) {
  std::string cmd =
      "ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " +
      options + " -p " + std::to_string(s.port()) + " " + s.user() + "@127.0.0.1 true";
  return std::system(cmd.c_str());
}

TEST(SshFixture, ClientLogsInWithEachKeyAndAgent) {
  SshServer& s = SshServer::shared();
  for (const auto& key : {s.keys().ed25519, s.keys().rsa, s.keys().ecdsa})
    EXPECT_EQ(ssh_true(s, "-o IdentitiesOnly=yes -o IdentityAgent=none -i " + key), 0) << key;
  EXPECT_NE(ssh_true(s, "-o IdentitiesOnly=yes -o IdentityAgent=none -i " + s.keys().unauthorized), 0);
  EXPECT_EQ(ssh_true(s, "-o IdentityAgent=" + s.agent_socket()), 0);
}

TEST(SshFixture, ScratchDirBelongsToTestUser) {
  SshServer& s = SshServer::shared();
  std::string dir = s.scratch_dir();
  EXPECT_EQ(s.run_as_user("touch '" + dir + "/f'"), 0);
}

// Lines written by threads at the same moment are all caught, also when
// they are the same line (the two attempts of one session print alike).
TEST(LogCapture, KeepsEveryLineOfThreadsWritingAtOnce) {
  vantorel::testing::LogCapture lines;
  const std::string line = "[Auth] Attempting SSH agent authentication for user: someone";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) vantorel::log_line(line);
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(lines.count(line), 800);
}

}  // namespace
