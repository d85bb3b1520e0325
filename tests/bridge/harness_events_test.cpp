// Events reach the harness's output as their own lines, ahead of the answer
// of the call that caused them.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/files.hpp"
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
  h.send(
      json{{"id", 1},
           {"cmd", "ssh_connect"},
           {"args",
            {{"sessionId", "up"},
             {"config",
              {{"host", srv.host()}, {"port", srv.port()}, {"username", srv.user()}, {"password", srv.password()}}}}}}
          .dump());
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

}  // namespace
}  // namespace vantorel
