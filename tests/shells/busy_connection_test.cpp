// A connection that is busy for long, or whose link froze without closing,
// holds only the calls on it: other sessions, shells, transfers and the local
// tools answer as when idle, and every call on the frozen link is answered
// within the connection's time-out.
#include <sys/socket.h>

#include <fmt/format.h>
#include <future>

#include "fixtures/delay_relay.hpp"
#include "local_tools/tools.hpp"
#include "shell_test_support.hpp"

namespace vantorel::shell_test {
namespace {

using Clock = std::chrono::steady_clock;
using testing::DelayRelay;
using testing::start;

// The connection's time-out for blocking calls, and the most a call on a
// frozen link may take beyond it.
constexpr auto kTimeout = 30s;
constexpr auto kSlack = 12s;

template <class T>
bool answers_within(std::future<T>& f, Clock::time_point sent, Clock::duration limit) {
  return f.wait_until(sent + limit) == std::future_status::ready;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class BusyConnection : public ShellFixture {
 protected:
  Result<sessions::CommandResult> exec(const std::string& id, const std::string& command) {
    return run(rt, manager.execute_command(id, command));
  }
  // Registers a connection to the shared server through `relay`.
  void connect_through(const std::string& id, const DelayRelay& relay) {
    testing::register_session(manager, rt, id, server, relay.port());
  }
  // Whether the test user runs a process whose command line holds `text`
  // (the pattern's brackets keep the shell that runs pgrep from matching).
  static bool remote_runs(const std::string& text) {
    const std::string pattern = "[" + text.substr(0, 1) + "]" + text.substr(1);
    return SshServer::shared().run_as_user("pgrep -u vantorel-test -f '" + pattern + "' >/dev/null") == 0;
  }
};

// Hundreds of calls queue on a frozen connection, as a page polling a status
// command makes them. They hold no pool thread while they wait; the healthy
// session and the local tools answer meanwhile; every queued call answers
// within the time-out with the one error, and so does the next call at once.
TEST_F(BusyConnection, FrozenConnectionHoldsOnlyItsOwnCalls) {
  const Resources before;
  {
    DelayRelay relay(server.port(), 0ms);
    connect_through("frozen", relay);
    connect_as("ok");
    ASSERT_TRUE(exec("frozen", "true").has_value());
    const int threads = testing::thread_count();

    relay.freeze();
    const auto sent = Clock::now();
    std::vector<std::future<Result<sessions::CommandResult>>> execs;
    for (int i = 0; i < 530; ++i) execs.push_back(start(rt, manager.execute_command("frozen", "uptime")));
    std::vector<std::future<Result<std::vector<sessions::SftpEntry>>>> listings;
    for (int i = 0; i < 2; ++i) listings.push_back(start(rt, manager.sftp_list_dir("frozen", "/")));
    std::this_thread::sleep_for(1s);
    // The one call working on the connection holds one pool thread.
    EXPECT_LE(testing::thread_count(), threads + 2);

    struct Healthy {
      const char* what;
      std::function<Status()> call;
    };
    // clang-format off
    const Healthy healthy[] = {
        {"exec on ok", [&] { auto r = exec("ok", "uptime"); return r ? Status{} : Status(fail(r.error())); }},
        {"listing on ok", [&] {
           auto r = run(rt, manager.sftp_list_dir("ok", "/"));
           return r ? Status{} : Status(fail(r.error()));
         }},
        {"check_ssh_installation", [&] {
           auto job = [] { return local_tools::check_ssh_installation(); };
           auto r = run(rt, blocking(std::move(job)));
           return r && (*r)["installed"] == true ? Status{} : Status(fail("not answered as installed"));
         }},
    };
    // clang-format on
    for (const auto& h : healthy) {
      SCOPED_TRACE(h.what);
      auto f = std::async(std::launch::async, h.call);
      ASSERT_TRUE(answers_within(f, Clock::now(), 15s)) << "no answer while a connection is frozen";
      EXPECT_EQ(answer(f.get()), "ok");
    }

    std::string error;
    for (auto& f : execs) {
      ASSERT_TRUE(answers_within(f, sent, kTimeout + kSlack)) << "a queued call waited past the time-out";
      auto r = f.get();
      ASSERT_FALSE(r.has_value());
      if (error.empty()) {
        error = r.error();
        EXPECT_GT(seconds_since(sent), 25.0) << "the link's time-out came early: " << error;
      }
      EXPECT_EQ(r.error(), error);
    }
    for (auto& f : listings) {
      ASSERT_TRUE(answers_within(f, sent, kTimeout + kSlack));
      auto r = f.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), error);
    }
    EXPECT_TRUE(error.starts_with("[Session(-")) << error;

    // The link is back, the connection is not: the next call says so at once,
    // and the entry stays until a connect replaces it.
    relay.thaw();
    const auto t = Clock::now();
    auto next = exec("frozen", "true");
    EXPECT_LT(seconds_since(t), 2.0);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), error);
    EXPECT_NE(testing::registered(manager, rt, "frozen"), nullptr);
    run(rt, manager.disconnect_all());
  }
  EXPECT_TRUE(before.settled());
}

// A link that freezes in the middle of an operation costs that operation
// one time-out, not one per step (read, close, channel shutdown); the
// connection is then known broken. A command that is only silent is not
// taken for a frozen link (see Exec.SilentCommandTimesOut).
TEST_F(BusyConnection, LinkFrozenMidOperationCostsOneTimeOut) {
  const std::string dir = server.scratch_dir();
  ASSERT_EQ(
      server.run_as_user(fmt::format("cd {} && seq 1 20000 | sed 's/^/entry-with-a-long-name-/' | xargs touch", dir)),
      0);
  auto list = [&](SessionManager& m) {
    auto r = run(rt, m.sftp_list_dir("s", dir));
    return r ? std::string() : r.error();
  };
  auto command = [&](SessionManager& m) {
    auto r = run(rt, m.execute_command("s", "sleep 1; echo late"));
    return r ? std::string() : r.error();
  };
  struct Case {
    const char* what;
    // Bytes from the server before the link freezes; none: 300 ms after the call went out.
    std::optional<std::size_t> freeze_after;
    std::function<std::string(SessionManager&)> call;  // the error text, "" on success
  };
  // clang-format off
  const Case cases[] = {
      {"listing frozen mid-answer", 64 * 1024, list},
      {"command frozen while it runs", std::nullopt, command},
      {"command on a link frozen before it", 0, command},
  };
  // clang-format on
  std::vector<std::future<void>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&, c] {
      SCOPED_TRACE(c.what);
      SessionManager m;
      DelayRelay relay(server.port(), 0ms);
      testing::register_session(m, rt, "s", server, relay.port());
      if (c.freeze_after) relay.freeze_after(*c.freeze_after);
      const auto sent = Clock::now();
      auto call = std::async(std::launch::async, [&] { return c.call(m); });
      if (!c.freeze_after) {
        std::this_thread::sleep_for(300ms);
        relay.freeze();
      }
      ASSERT_TRUE(answers_within(call, sent, kTimeout + kSlack)) << "more than one time-out";
      const std::string error = call.get();
      EXPECT_FALSE(error.empty());
      EXPECT_GT(seconds_since(sent), 25.0) << error;
      relay.thaw();
      const auto t = Clock::now();
      auto next = run(rt, m.execute_command("s", "true"));
      EXPECT_LT(seconds_since(t), 2.0) << "the broken connection was tried again";
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error(), error);
    }));
  }
  for (auto& r : runs) r.get();
}

// Shells and transfers open connections of their own with credentials fixed
// at registration: a command holding the session's connection does not hold
// them. A poisoned connection still refuses them, without waiting either.
TEST_F(BusyConnection, CredentialsAreReadWhileACommandHoldsTheConnection) {
  connect_as("s");
  auto command = start(rt, manager.execute_command("s", "sleep 12"));
  std::this_thread::sleep_for(500ms);

  auto t = Clock::now();
  auto info = run(rt, manager.get_connection_info("s"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->username, server.user());
  EXPECT_LT(seconds_since(t), 2.0);

  t = Clock::now();
  EXPECT_EQ(answer(open("s")), "ok");
  EXPECT_LT(seconds_since(t), 6.0);
  EXPECT_NE(command.wait_for(0s), std::future_status::ready) << "the command ended before the shell opened";

  const std::string dir = server.scratch_dir();
  testing::TempDir local;
  write_file(local / "f", "x");
  t = Clock::now();
  EXPECT_EQ(answer(run(rt, manager.sftp_upload(sink, "s", local / "f", dir + "/f"))), "ok");
  EXPECT_EQ(answer(run(rt, manager.sftp_download(sink, "s", dir + "/f", local / "g"))), "ok");
  EXPECT_LT(seconds_since(t), 6.0);
  EXPECT_NE(command.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(command.get().has_value());

  // Poisoned while another holder has the lock: refused at once.
  auto cell = testing::registered(manager, rt, "s");
  auto held = cell->lock();
  cell->poison();
  auto refused = start(rt, manager.get_connection_info("s"));
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused.get().error(), "Poison");
}

// A command that keeps printing runs as long as the user lets it; disconnecting
// everything ends it: the call answers an error, the remote side goes, and
// nothing of the connection is left.
TEST_F(BusyConnection, DisconnectAllEndsARunningCommand) {
  const Resources before;
  const std::string marker = fmt::format("tick-{}", ::getpid());
  {
    connect_as("s");
    connect_as("idle");
    const std::size_t goodbyes = count(server.log(), ":11: Disconnect All");
    auto command = start(rt, manager.execute_command("s", fmt::format("while :; do echo {}; sleep 1; done", marker)));
    EXPECT_EQ(command.wait_for(4s), std::future_status::timeout) << "a printing command was cut short";
    EXPECT_TRUE(remote_runs(marker));

    const auto t = Clock::now();
    run(rt, manager.disconnect_all());
    EXPECT_LT(seconds_since(t), 1.0);
    ASSERT_EQ(command.wait_for(5s), std::future_status::ready) << "disconnect_all left the command running";
    EXPECT_FALSE(command.get().has_value());
    for (int i = 0; i < 100 && remote_runs(marker); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(remote_runs(marker));
    // The idle connection still said goodbye before its socket went; the busy one could not.
    for (int i = 0; i < 100 && count(server.log(), ":11: Disconnect All") == goodbyes; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count(server.log(), ":11: Disconnect All"), goodbyes + 1);
  }
  EXPECT_TRUE(before.settled());
}

}  // namespace
}  // namespace vantorel::shell_test
