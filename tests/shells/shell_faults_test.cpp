// Shells under bad input and faults: unknown ids, unreachable hosts, a dying
// server, overlapping opens. Nothing may be left behind.
#include <cstdio>
#include <unistd.h>

#include "shell_test_support.hpp"

namespace vantorel::shell_test {
namespace {

class ShellFaults : public ShellFixture {};

TEST_F(ShellFaults, OperationsOnIdsWithoutAShell) {
  struct Case {
    const char* name;
    std::function<Status(ShellFaults&)> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"write", [](ShellFaults& t) { return t.write("nope", "ls\n"); }, "Session not found"},
      {"write empty", [](ShellFaults& t) { return t.write("nope", ""); }, "Session not found"},
      {"resize", [](ShellFaults& t) { return t.resize("nope", 80, 24); }, "ok"},
      {"close", [](ShellFaults& t) { return t.close("nope"); }, "ok"},
      {"open with nothing registered", [](ShellFaults& t) { return t.open("nope"); }, "Session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.call(*this)), c.expected);
    EXPECT_FALSE(has_shell("nope"));
  }
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(ShellFaults, OpenFailuresRegisterNothingAndStillCloseTheOldShell) {
  connect_as("s");
  ASSERT_EQ(answer(open("s")), "ok");
  const Resources before;
  // Credentials that now point at a port nothing listens on.
  SshSession dead{libssh2::Connection(),
                  {"127.0.0.1", vantorel::testing::free_port(), server.user(), server.keys().ed25519, std::nullopt}};
  put("s", std::make_shared<sessions::SessionCell>(std::move(dead)));
  Status s = open("s");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().rfind("Shell failed: TCP Connection failed: ", 0), 0u) << s.error();
  EXPECT_FALSE(has_shell("s"));

  auto poisoned = open_connection(server);
  poisoned->poison();
  put("s", poisoned);
  EXPECT_EQ(answer(open("s")), "Poison");
  EXPECT_FALSE(has_shell("s"));
  // The first shell was closed by the first failed open; its thread is gone.
  EXPECT_TRUE(before.settled());
}

TEST_F(ShellFaults, ReopeningClosesTheOldShell) {
  connect_as("s");
  ASSERT_EQ(answer(open("s")), "ok");
  const std::size_t sshd_before = server.connection_pids().size();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(answer(open("s")), "ok");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Manager] Closing existing shell 's' for fresh session.\n"), std::string::npos) << out;
  // The old shell's connection goes; the new shell works.
  for (int i = 0; i < 200 && server.connection_pids().size() >= sshd_before + 1; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.connection_pids().size(), sshd_before);
  EXPECT_NE(run_in_shell("s", "echo a$((1+1))b").find("a2b"), std::string::npos);
  EXPECT_EQ(answer(close("s")), "ok");
}

TEST_F(ShellFaults, ServerKilledUnderARunningShell) {
  auto own = SshServer::start();
  connect_as("s", own.get());
  const Resources before;
  ASSERT_EQ(answer(open("s")), "ok");
  kill_server(*own);
  EXPECT_EQ(answer(wait_until_ended("s")), "Shell session disconnected");
  EXPECT_EQ(answer(write("s", "x")), "Session not found");
  EXPECT_TRUE(before.settled());
}

// Overlapping opens on one id, with closes in between: displaced shells end
// by themselves, and at the end nothing of them is left.
TEST_F(ShellFaults, ManyOverlappingOpensAndClosesOnOneId) {
  connect_as("s");
  const Resources before;
  constexpr int kOpens = 50;
  std::vector<std::future<Status>> answers;
  for (int i = 0; i < kOpens; ++i) {
    answers.push_back(testing::start(rt, manager.open_shell(sink, "s", 80, 24)));
    if (i % 5 == 4) answers.push_back(testing::start(rt, manager.close_shell("s")));
  }
  int opened = 0;
  for (auto& a : answers) {
    Status s = a.get();
    if (s) {
      ++opened;
    } else {
      EXPECT_EQ(s.error().rfind("Shell failed: ", 0), 0u) << s.error();
    }
  }
  EXPECT_GT(opened, 0);
  EXPECT_EQ(answer(close("s")), "ok");
  EXPECT_TRUE(before.settled(40s));
}

}  // namespace
}  // namespace vantorel::shell_test
