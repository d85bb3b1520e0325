// Disconnecting everything: every registered connection gets "Disconnect All"
// (reason 11), every shell closes, and the registry is empty afterwards.
#include "shell_test_support.hpp"

namespace vantorel::shell_test {
namespace {

class DisconnectAll : public ShellFixture {};

TEST_F(DisconnectAll, EveryRegisteredConnectionAndShellGoes) {
  auto own = SshServer::start();
  ASSERT_EQ(answer(run(rt, manager.connect(
                               "a", {own->host(), own->port(), own->user(), own->keys().ed25519, std::nullopt}))),
            "ok");
  connect_as("b", own.get());
  ASSERT_TRUE(run(rt, manager.has_session("a_sftp")));
  ASSERT_EQ(answer(open("a")), "ok");
  ASSERT_EQ(answer(open("b")), "ok");
  const Resources with_connections;

  run(rt, manager.disconnect_all());
  for (const char* id : {"a", "a_sftp", "b", "main-connection"}) {
    EXPECT_FALSE(run(rt, manager.has_session(id))) << id;
    EXPECT_EQ(run(rt, manager.get_connection_info(id)).error(), "Session not found");
  }
  EXPECT_FALSE(has_shell("a"));
  EXPECT_FALSE(has_shell("b"));
  EXPECT_EQ(answer(write("a", "ls\n")), "Session not found");

  // Three registered connections say goodbye; the shells' own do not.
  const std::string needle = ":11: Disconnect All";
  for (int i = 0; i < 500 && count(own->log(), needle) < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(own->log(), needle), 3u) << own->log();
  for (int i = 0; i < 500 && !own->connection_pids().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(own->connection_pids().empty());
}

TEST_F(DisconnectAll, WithNothingRegisteredAnswersAtOnce) {
  const Resources before;
  run(rt, manager.disconnect_all());
  EXPECT_TRUE(before.settled(1s));
}

TEST_F(DisconnectAll, WhileShellsAreStarting) {
  connect_as("s0");
  const Resources before;
  std::vector<std::future<Status>> opens;
  for (int i = 0; i < 8; ++i)
    opens.push_back(testing::start(rt, manager.open_shell(sink, "s" + std::to_string(i), 80, 24)));
  std::this_thread::sleep_for(100ms);
  run(rt, manager.disconnect_all());
  for (auto& f : opens) {
    Status s = f.get();
    // Either the credentials were read before the registry was emptied and
    // the shell started, or they were gone.
    if (!s) {
      EXPECT_EQ(s.error(), "Session not found");
    }
  }
  run(rt, manager.disconnect_all());
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(has_shell("s" + std::to_string(i)));
  EXPECT_TRUE(before.settled());
}

}  // namespace
}  // namespace vantorel::shell_test
