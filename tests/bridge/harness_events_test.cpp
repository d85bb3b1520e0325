// Events reach the harness's output as their own lines, ahead of the answer
// of the call that caused them.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "fixtures/files.hpp"
#include "fixtures/process_counts.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/ssh_server.hpp"
#include "harness_process.hpp"

namespace vantorel {
namespace {

using bridge_test::Harness;
using testing::SshServer;

TEST(BridgeHarnessEvents, AnUploadsProgressEventPrecedesItsAnswer) {
  SshServer& srv = SshServer::shared();  // sets HOME and SSH_AUTH_SOCK, which the child inherits
  const std::string remote_dir = srv.scratch_dir();
  const auto local = std::filesystem::path(srv.home()) / "upload-me.txt";
  testing::write_file(local, "payload\n");

  Harness h;
  h.send(bridge_test::connect_line(1, "up", bridge_test::login_config(srv, true)));
  auto connected = h.answers(1);
  ASSERT_EQ(connected.size(), 1u);
  ASSERT_EQ(connected[0], (json{{"id", 1}, {"ok", {{"success", true}}}}));

  h.send(json{{"id", 2},
              {"cmd", "sftp_upload"},
              {"args", {{"sessionId", "up"}, {"localPath", local.string()}, {"remotePath", remote_dir + "/up.txt"}}}}
             .dump());
  auto lines = h.answers(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (json{{"event", "upload-progress"}, {"payload", {{"progress", 100}}}}));
  EXPECT_EQ(lines[1], (json{{"id", 2}, {"ok", {{"success", true}}}}));
  EXPECT_EQ(testing::read_file(remote_dir + "/up.txt"), "payload\n");
  h.close_input();
  EXPECT_EQ(h.wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(h.errors().find(srv.password()), std::string::npos);
}

// The harness writes each event out and keeps none of them: however long a
// shell streams, its memory stays where it was.
TEST(BridgeHarnessEvents, AStreamingShellLeavesTheHarnessMemoryFlat) {
  SshServer& srv = SshServer::shared();
  // A sanitized harness holds freed memory back (256 MB by default) before
  // reusing it; without that hold its size shows what it keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::optional<testing::ScopedEnv> no_quarantine(
      std::in_place, "ASAN_OPTIONS",
      std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  Harness h;
  no_quarantine.reset();
  h.send(bridge_test::connect_line(1, "flood", bridge_test::login_config(srv, true)));
  ASSERT_EQ(h.answers(1), (std::vector<json>{{{"id", 1}, {"ok", {{"success", true}}}}}));
  h.send(R"({"id":2,"cmd":"ssh_open_shell","args":{"sessionId":"flood","cols":80,"rows":24}})");
  auto answer_of = [&](int id) {
    for (auto l = h.line(); l; l = h.line()) {
      json j = json::parse(*l);
      if (j.value("id", json()) == id) return j;
    }
    return json();
  };
  ASSERT_EQ(answer_of(2), (json{{"id", 2}, {"ok", {{"success", true}}}}));

  const long idle = testing::status_kib(h.pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  constexpr long kStreamed = 96l << 20;
  h.send(json{{"id", 3},
              {"cmd", "ssh_write"},
              {"args",
               {{"sessionId", "flood"},
                {"data", fmt::format("head -c {} /dev/zero | tr '\\0' x; echo; echo DONE$((6*7))\n", kStreamed)}}}}
             .dump());
  std::size_t bytes = 0;
  bool done = false;
  std::string tail;
  while (!done) {
    auto l = h.line(std::chrono::seconds(60));
    if (!l) break;
    json j = json::parse(*l);
    if (!j.contains("event")) continue;
    const std::string& out = j["payload"]["data"]["output"].get_ref<const std::string&>();
    bytes += out.size();
    std::string seen = tail + out;
    done = seen.find("DONE42") != std::string::npos;
    tail = seen.substr(seen.size() > 16 ? seen.size() - 16 : 0);
  }
  ASSERT_TRUE(done) << "the stream did not end";
  EXPECT_GT(bytes, static_cast<std::size_t>(kStreamed));
  const long peak = testing::status_kib(h.pid(), "VmHWM");
  // What the events themselves come to is twice the stream and more.
  EXPECT_LT(peak - idle, 32l << 10) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

}  // namespace
}  // namespace vantorel
