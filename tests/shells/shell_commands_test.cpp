// The five shell commands through the real dispatcher on the headless
// backend, against the fixture's sshd: arguments, answers, lines and events.
#include <gtest/gtest.h>

#include "fixtures/connected_app.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sessions.hpp"
#include "fixtures/test_support.hpp"
#include "fixtures/ssh_server.hpp"
#include <boost/asio/use_future.hpp>
#include <thread>

#include "headless_app.hpp"

namespace vantorel::desktop {
namespace {

using testing::SshServer;
using namespace std::chrono_literals;

using testing::answer;
using testing::LogCapture;

// Each test gets its own headless app on the shared sshd, with every emitted event recorded;
// TearDown fails the test if any shell thread is still running.
class ShellCommands : public ::testing::Test {
 protected:
  SshServer& srv = SshServer::shared();
  HeadlessApp app;
  EventRecorder recorded{app};

  void TearDown() override {
    EXPECT_TRUE(testing::end_all_shells(app.handle().runtime(), app.state().session_manager))
        << "shell threads still running";
  }

  void connect(const std::string& id) {
    ASSERT_EQ(answer(testing::connect_with_key(app, srv, id)), R"({"success":true})");
  }

  // Polls the rebuilt output up to 1000 times at 20 ms, so it gives up after about 20 s.
  bool output_contains(const std::string& id, const std::string& needle) {
    for (int i = 0; i < 1000; ++i) {
      if (output(id).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Rebuilt on every call by joining, in recorded order, the output field of each terminal-data
  // event whose sessionId equals id; events for other ids are skipped.
  std::string output(const std::string& id) {
    std::string out;
    for (const auto& e : recorded.events())
      if (e.event == "ssh:terminal-data" && e.payload.value("sessionId", "") == id)
        out += e.payload["data"]["output"].get<std::string>();
    return out;
  }
};

// Each case has exactly one bad argument: 70000 and 65536 exceed 16 bits, -1 is negative, 80.5 is
// not whole, "80" is a string, rows is missing. The empty log shows the call was refused before
// the command logged its own line.
TEST_F(ShellCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"ssh_open_shell", json::object(), "sessionId"},
      {"ssh_open_shell", {{"sessionId", "s"}, {"cols", 70000}, {"rows", 24}}, "cols"},
      {"ssh_open_shell", {{"sessionId", "s"}, {"cols", -1}, {"rows", 24}}, "cols"},
      {"ssh_open_shell", {{"sessionId", "s"}, {"cols", 80.5}, {"rows", 24}}, "cols"},
      {"ssh_open_shell", {{"sessionId", "s"}, {"cols", "80"}, {"rows", 24}}, "cols"},
      {"ssh_open_shell", {{"sessionId", "s"}, {"cols", 80}}, "rows"},
      {"ssh_write", {{"sessionId", "s"}, {"data", 5}}, "data"},
      {"ssh_resize", {{"sessionId", "s"}, {"cols", 80}, {"rows", 65536}}, "rows"},
      {"ssh_close_shell", {{"sessionId", 1}}, "sessionId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    LogCapture log;
    auto r = app.call(c.command, c.args);
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 only matches at the start, so this checks a prefix and lets any
    // decoder detail follow it.
    EXPECT_EQ(r.error().rfind(std::string("invalid args `") + c.key + "` for command `" + c.command + "`", 0), 0u)
        << r.error();
    EXPECT_EQ(log.text(), "");
  }
}

// With nothing registered, write and open fail but resize and close answer as successes. Close,
// open and disconnect-all still log their line, and open logs it before it fails.
TEST_F(ShellCommands, AnswersWithoutAShell) {
  struct Case {
    const char* command;
    json args;
    std::string expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ssh_write", {{"sessionId", "none"}, {"data", "ls\n"}}, "error: Session not found", ""},
      {"ssh_resize", {{"sessionId", "none"}, {"cols", 80}, {"rows", 24}}, "null", ""},
      {"ssh_close_shell", {{"sessionId", "none"}}, R"({"success":true})", "[Native] ssh_close_shell: none\n"},
      {"ssh_open_shell",
       {{"sessionId", "none"}, {"cols", 120}, {"rows", 40}},
       "error: Session not found",
       "[Native] ssh_open_shell: none (120x40)\n"},
      {"ssh_disconnect_all", json::object(), "null", "[Bridge] ssh_disconnect_all: disconnecting all sessions\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    LogCapture log;
    EXPECT_EQ(answer(app.call(c.command, c.args)), c.expected);
    EXPECT_EQ(log.text(), c.line);
  }
}

TEST_F(ShellCommands, AShellFromOpenToDisconnectAll) {
  connect("main-connection");
  // Cleared so that the checks below see only this shell's events.
  recorded.clear();
  ASSERT_EQ(answer(app.call("ssh_open_shell", {{"sessionId", "tab"}, {"cols", 100}, {"rows", 30}})),
            R"({"success":true})");
  // The prompt was emitted before the answer, under the caller's id.
  EXPECT_NE(output("tab").find("$ "), std::string::npos) << output("tab");
  EXPECT_EQ(answer(app.call("ssh_write", {{"sessionId", "tab"}, {"data", ""}})), "null");
  EXPECT_EQ(answer(app.call("ssh_resize", {{"sessionId", "tab"}, {"cols", 90}, {"rows", 33}})), "null");
  // stty size prints rows before cols, so "33 90" confirms the resize. E$((4+5)) becomes E9 only
  // in the shell's output, never in the echoed command.
  EXPECT_EQ(answer(app.call("ssh_write", {{"sessionId", "tab"}, {"data", "stty size; echo E$((4+5))\n"}})), "null");
  EXPECT_TRUE(output_contains("tab", "E9"));
  EXPECT_NE(output("tab").find("33 90\r\n"), std::string::npos) << output("tab");
  // Every event since the clear is terminal data whose raw and output fields are equal for this
  // plain text.
  for (const auto& e : recorded.events()) {
    ASSERT_EQ(e.event, "ssh:terminal-data");
    EXPECT_EQ(e.payload["data"]["raw"], e.payload["data"]["output"]);
  }

  EXPECT_EQ(answer(app.call("ssh_disconnect_all")), "null");
  // The disconnect tasks and the shell thread finish on their own; the
  // server sees every connection of this test go.
  for (int i = 0; i < 500 && !srv.connection_pids().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(srv.connection_pids().empty());
  // Both the write and a new open fail because disconnect-all removed the main-connection
  // credentials as well as the shell.
  EXPECT_EQ(answer(app.call("ssh_write", {{"sessionId", "tab"}, {"data", "ls\n"}})), "error: Session not found");
  EXPECT_EQ(answer(app.call("ssh_open_shell", {{"sessionId", "tab"}, {"cols", 80}, {"rows", 24}})),
            "error: Session not found");
}

TEST_F(ShellCommands, UnreachableHostFailsAfterTheLine) {
  const auto port = testing::free_port();
  ASSERT_TRUE(testing::connect_with_key(app, srv, "s").has_value());
  // Re-point the stored credentials at a port nothing listens on.
  auto& m = app.state().session_manager;
  // Session manager and port are lambda parameters, so they are copied into the coroutine frame
  // rather than read from the lambda object.
  testing::run(app.handle().runtime(), [](sessions::SessionManager& m, std::uint16_t port) -> Task<void> {
    auto map = co_await m.sessions().lock();
    // A default Connection with credentials for a free local port, user "nobody" and no key, so
    // the open must connect anew and fail.
    sessions::SshSession dead{libssh2::Connection(), {"127.0.0.1", port, "nobody", std::nullopt, std::nullopt}};
    (*map)["s"] = std::make_shared<sessions::SessionCell>(std::move(dead));
  }(m, port));
  LogCapture log;
  auto r = app.call("ssh_open_shell", {{"sessionId", "s"}, {"cols", 80}, {"rows", 24}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Shell failed: TCP Connection failed: ", 0), 0u) << r.error();
  // The command's line is logged before the connection attempt, so it appears even though the open
  // fails.
  EXPECT_EQ(log.text().rfind("[Native] ssh_open_shell: s (80x24)\n", 0), 0u) << log.text();
}

}  // namespace
}  // namespace vantorel::desktop
