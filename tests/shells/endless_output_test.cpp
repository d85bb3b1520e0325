// Shells whose output never pauses, through the commands of the headless
// application against servers of the test's own whose ForceCommand streams:
// the open still answers, and the page can type into, close or drop them.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/connected_app.hpp"
#include "fixtures/sessions.hpp"
#include "fixtures/ssh_server.hpp"
#include "headless_app.hpp"

namespace vantorel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::answer;
using testing::shells_end_within;
using testing::SshServer;

// The terminal events of the application, counted as they come.
class EventCount {
 public:
  struct Seen {
    long events = 0;
    std::string head;  // the start of the output, enough for a banner and a prompt
    Clock::time_point last;
  };

  explicit EventCount(HeadlessApp& app) : app_(app) {
    id_ = app_.backend().listen([this](const std::string& event, const json& payload) {
      if (event != "ssh:terminal-data") return;
      std::lock_guard lk(m_);
      ++seen_.events;
      seen_.last = Clock::now();
      if (seen_.head.size() < 4096) seen_.head += payload["data"]["output"].get<std::string>();
    });
  }
  ~EventCount() { app_.backend().unlisten(id_); }
  Seen seen() {
    std::lock_guard lk(m_);
    return seen_;
  }

 private:
  HeadlessApp& app_;
  std::uint64_t id_ = 0;
  std::mutex m_;
  Seen seen_;
};

class EndlessOutput : public ::testing::Test {
 protected:
  SshServer& shared = SshServer::shared();  // HOME and the agent of the code under test
  HeadlessApp app;
  std::unique_ptr<SshServer> server;

  // A server whose every session runs `command`, connected as "s".
  void serve(const std::string& command) {
    server = SshServer::start({"ForceCommand " + command});
    EXPECT_EQ(answer(testing::connect_with_key(app, *server, "s")), R"({"success":true})");
  }

  void TearDown() override {
    (void)app.call("ssh_disconnect_all");
    // A shell nothing could stop ends with its server's processes.
    if (server) server->kill_connections();
    EXPECT_TRUE(shells_end_within(15s)) << "shell threads still running";
  }
};

struct StreamCase {
  const char* what;
  std::string command;
  std::string stop;  // "close", "disconnect all" or "ctrl-c"
};

TEST_F(EndlessOutput, TheOpenAnswersAndThePageCanStopTheShell) {
  // clang-format off
  const std::vector<StreamCase> cases = {
      {"yes, closed",                  "/usr/bin/yes", "close"},
      {"yes, disconnected",            "/usr/bin/yes", "disconnect all"},
      {"yes, interrupted",             "/usr/bin/yes", "ctrl-c"},
      {"a line every 100 ms, closed",  "'while :; do echo tick; sleep 0.1; done'", "close"},
      {"a line every 100 ms, disconnected", "'while :; do echo tick; sleep 0.1; done'", "disconnect all"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve("sh -c " + c.command);
    EventCount count(app);
    const auto t0 = Clock::now();
    // The drain ends after 2 s or 1 MiB; the limit only says that it ends.
    ASSERT_EQ(answer(app.call("ssh_open_shell", {{"sessionId", "s"}, {"cols", 80}, {"rows", 24}}, 15s)),
              R"({"success":true})");
    const auto answered = Clock::now() - t0;
    EXPECT_GT(count.seen().events, 0);

    const auto stopped = Clock::now();
    if (c.stop == "close") {
      EXPECT_EQ(answer(app.call("ssh_close_shell", {{"sessionId", "s"}})), R"({"success":true})");
    } else if (c.stop == "disconnect all") {
      EXPECT_EQ(answer(app.call("ssh_disconnect_all")), "null");
    } else {
      EXPECT_EQ(answer(app.call("ssh_write", {{"sessionId", "s"}, {"data", "\x03"}})), "null");
    }
    std::this_thread::sleep_for(1s);
    const long settled = count.seen().events;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(count.seen().events, settled) << "events still arrive";
    if (c.stop == "ctrl-c") {
      EXPECT_EQ(answer(app.call("ssh_write", {{"sessionId", "s"}, {"data", "x"}})),
                "error: Shell session disconnected");
    }
    EXPECT_TRUE(shells_end_within(5s));
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ measured ] " << c.what << ": answered in " << ms(answered) << " ms, last event "
              << ms(count.seen().last - stopped) << " ms after the stop\n";
    server->kill_connections();
  }
}

TEST_F(EndlessOutput, ABannerAndAPromptShortlyAfterItStillComeBeforeTheAnswer) {
  serve("sh -c 'echo WELCOME; sleep 0.3; exec sh -i'");
  EventCount count(app);
  const auto t0 = Clock::now();
  ASSERT_EQ(answer(app.call("ssh_open_shell", {{"sessionId", "s"}, {"cols", 80}, {"rows", 24}})),
            R"({"success":true})");
  std::cout << "[ measured ] banner and prompt: answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms\n";
  const std::string head = count.seen().head;
  EXPECT_NE(head.find("WELCOME\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("$ "), std::string::npos) << head;
}

}  // namespace
}  // namespace vantorel::desktop
