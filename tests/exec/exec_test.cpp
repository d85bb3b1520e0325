// Remote commands on registered connections of a real sshd.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <string>

#include "fixtures/sessions.hpp"
#include "fixtures/sh_quote.hpp"

namespace {
using namespace vantorel;
using namespace vantorel::testing;
using sessions::SessionManager;

class Exec : public ::testing::Test {
 protected:
  Exec() : server(SshServer::shared()) {}
  Result<sessions::CommandResult> exec(const std::string& id, const std::string& cmd) {
    return run(rt, mgr.execute_command(id, cmd));
  }
  Runtime rt{2};
  SshServer& server;
  SessionManager mgr;
};

TEST_F(Exec, ResultsOfFinishedCommands) {
  register_session(mgr, rt, "s", server);
  struct Case {
    const char* command;
    int exit_code;
    const char* output;
    const char* stderr_text;
  };
  const Case cases[] = {
      {"true", 0, "", ""},
      {"printf x >&2; exit 3", 3, "", "x"},
      {"printf 'out\\n'; printf 'err\\n' >&2; exit 255", 255, "out\n", "err\n"},
      {"printf '\\303\\251t\\303\\251 \\360\\237\\232\\200'", 0, "été 🚀", ""},
      // Only an exit signal, no exit status: libssh2 reports 0.
      {"kill -9 $$", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = exec("s", c.command);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->stderr_text, c.stderr_text);
    EXPECT_EQ(r->to_json()["success"], c.exit_code == 0);
  }
}

TEST_F(Exec, JsonKeepsKeyOrder) {
  sessions::CommandResult r{"", "x", 3};
  EXPECT_EQ(r.to_json().dump(), R"({"exitCode":3,"output":"","stderr":"x","success":false})");
}

TEST_F(Exec, InvalidUtf8InEitherStreamFailsWhole) {
  register_session(mgr, rt, "s", server);
  for (const char* cmd : {"printf 'ok \\377 tail'", "printf 'fine'; printf '\\300\\200' >&2",
                          "printf 'a\\342\\202'"}) {  // a character cut off at the end
    SCOPED_TRACE(cmd);
    auto r = exec("s", cmd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  }
}

// Standard error beyond the channel window while standard output is still
// open must neither stall nor lose bytes.
TEST_F(Exec, LargeStderrBeforeStdout) {
  register_session(mgr, rt, "s", server);
  auto r = exec("s", "head -c 8388608 /dev/zero | tr '\\0' e >&2; echo done");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->output, "done\n");
  EXPECT_EQ(r->stderr_text, std::string(8388608, 'e'));
}

TEST_F(Exec, LargeStdout) {
  register_session(mgr, rt, "s", server);
  auto r = exec("s", "head -c 20000000 /dev/zero | tr '\\0' o; printf e >&2");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->output.size(), 20000000u);
  EXPECT_EQ(r->output.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->stderr_text, "e");
}

// A command that prints without end is given up once a stream passes its
// bound; the connection serves the next command.
TEST_F(Exec, OutputPastTheBoundIsGivenUp) {
  register_session(mgr, rt, "s", server);
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"yes", "Command output exceeds 64 MiB"},
      {"yes >&2", "Command error output exceeds 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto f = start(rt, mgr.execute_command("s", c.command));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "no answer";
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    auto next = exec("s", "echo next");
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->output, "next\n");
  }
  // Exactly the bound is still whole.
  auto whole = exec("s", "head -c 67108864 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->output.size(), std::size_t{64} << 20);
}

// Which connection ran a command is told by the server port it reports.
TEST_F(Exec, AuxFallbackTable) {
  auto other = SshServer::start();
  const std::string a = std::to_string(server.port());
  const std::string b = std::to_string(other->port());
  struct Case {
    std::vector<std::pair<std::string, const SshServer*>> registered;
    std::string id;
    std::string expect;  // server port, or the error text
  };
  const std::vector<Case> cases = {
      {{{"x", &server}}, "x", a},
      {{{"x", &server}}, "x_aux", a},
      {{{"x", &server}, {"x_aux", other.get()}}, "x_aux", b},
      {{{"x", &server}}, "x_aux_aux", "Session not found even after fallback"},
      {{{"x_aux", other.get()}, {"x", &server}}, "x_aux_aux", b},
      {{{"", &server}}, "_aux", a},
      {{{"x", &server}}, "X_aux", "Session not found even after fallback"},
      {{{"x", &server}}, "y", "Session not found"},
      {{{"x", &server}}, "x_AUX", "Session not found"},
      {{{"x", &server}}, " x", "Session not found"},
      {{}, "x", "Session not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SessionManager m;
    for (const auto& [id, srv] : c.registered) register_session(m, rt, id, *srv);
    auto r = run(rt, m.execute_command(c.id, "echo $SSH_CONNECTION | cut -d' ' -f4"));
    if (r)
      EXPECT_EQ(r->output, c.expect + "\n");
    else
      EXPECT_EQ(r.error(), c.expect);
  }
}

TEST_F(Exec, PoisonedConnection) {
  register_session(mgr, rt, "s", server);
  registered(mgr, rt, "s")->poison();
  auto r = exec("s", "true");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Poison");
}

TEST_F(Exec, DeadConnectionReportsSshErrorAndStaysRegistered) {
  register_session(mgr, rt, "s", server);
  auto s = registered(mgr, rt, "s");
  ::shutdown(s->lock()->session.fd(), SHUT_RDWR);
  auto r = exec("s", "true");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("[Session(-")) << r.error();
  EXPECT_NE(registered(mgr, rt, "s"), nullptr);
}

// Each command writes when it started and ended; on one connection the
// intervals never overlap, on two they do.
TEST_F(Exec, OneConnectionSerialisesTwoRunInParallel) {
  register_session(mgr, rt, "a", server);
  register_session(mgr, rt, "b", server);
  const std::string dir = server.scratch_dir();
  auto command = [&](const std::string& tag) {
    return fmt::format("date +%s%N > {0}/{1}.start; sleep 1; date +%s%N > {0}/{1}.end", dir, tag);
  };
  auto read_ns = [&](const std::string& file) {
    auto r = exec("a", "cat " + dir + "/" + file);
    return r ? std::stoll(r->output) : -1;
  };
  struct Case {
    const char* first_id;
    const char* second_id;
    bool overlap;
  };
  for (const Case& c : {Case{"a", "a", false}, Case{"a", "b", true}}) {
    SCOPED_TRACE(std::string(c.first_id) + "," + c.second_id);
    auto f1 = start(rt, mgr.execute_command(c.first_id, command("one")));
    auto f2 = start(rt, mgr.execute_command(c.second_id, command("two")));
    auto r1 = f1.get();
    auto r2 = f2.get();
    ASSERT_TRUE(r1.has_value()) << r1.error();
    ASSERT_TRUE(r2.has_value()) << r2.error();
    long long s1 = read_ns("one.start"), e1 = read_ns("one.end");
    long long s2 = read_ns("two.start"), e2 = read_ns("two.end");
    bool overlapped = s1 < e2 && s2 < e1;
    EXPECT_EQ(overlapped, c.overlap);
  }
}

// Pid of the test user's process whose command line is exactly `command`, or 0.
pid_t remote_process(const std::string& command) {
  std::string pattern;
  for (char c : command) pattern += c == '.' ? std::string("[.]") : std::string(1, c);
  FILE* p = popen(("pgrep -u vantorel-test -x -f " + sh_quote(pattern)).c_str(), "r");
  if (p == nullptr) return 0;
  long pid = 0;
  if (fscanf(p, "%ld", &pid) != 1) pid = 0;
  pclose(p);
  return static_cast<pid_t>(pid);
}

// A command that stays silent past the connection's 30-second limit fails
// with libssh2's time-out; the connection stays registered. Neither the error
// nor the next command on the connection waits for the timed-out command,
// which is still running when both have answered.
TEST_F(Exec, SilentCommandTimesOut) {
  register_session(mgr, rt, "s", server);
  const std::string silent = "sleep 44.7";
  auto r = exec("s", silent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Timed out waiting on socket");
  EXPECT_NE(registered(mgr, rt, "s"), nullptr);

  auto next = exec("s", "echo next");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->output, "next\n");
  const pid_t still_running = remote_process(silent);
  EXPECT_NE(still_running, 0) << "the time-out waited for the remote command to end";
  if (still_running != 0) kill(still_running, SIGKILL);

  // Once it has ended, its channel is freed and the connection serves on.
  auto after = exec("s", "echo after");
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->output, "after\n");
}

}  // namespace
