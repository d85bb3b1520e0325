// ssh_execute_command, sftp_upload and sftp_download through the real
// dispatcher of the headless application, on a session ssh_connect opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/connected_app.hpp"
#include "fixtures/files.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"

namespace {
using namespace vantorel;
using desktop::HeadlessApp;
using vantorel::testing::read_file;
using vantorel::testing::SshServer;
namespace fs = std::filesystem;

class RemoteExecCommands : public vantorel::testing::ConnectedApp {};

// The line shows at most 200 bytes of the command, cut between characters.
TEST_F(RemoteExecCommands, ExecuteLinePreviewsTheCommand) {
  // é is two bytes in UTF-8, so a 200-byte cut can fall inside it.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string command;
    std::string preview;
  };
  const std::string a300(300, 'a');
  // Second case: "echo " plus 194 b's is 199 bytes, so é would fill bytes 199 and 200, and the cut
  // drops it; third case: 198 bytes plus é ends exactly at 200, so é stays.
  const Case cases[] = {
      {"echo " + a300.substr(5), "echo " + a300.substr(5, 195)},
      {"echo " + std::string(194, 'b') + e_acute + "tail", "echo " + std::string(194, 'b')},
      {"echo " + std::string(193, 'c') + e_acute + "tail", "echo " + std::string(193, 'c') + e_acute},
      {"echo short", "echo short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preview.size());
    vantorel::testing::LogCapture log;
    auto r = app.call("ssh_execute_command", {{"sessionId", "s"}, {"command", c.command}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(log.text(), "[Native] ssh_execute_command: s -> " + c.preview + "\n");
  }
}

TEST_F(RemoteExecCommands, ExecuteAnswersTheRemoteResult) {
  struct Case {
    std::string session_id;
    std::string command;
    Result<std::string> answer;  // the JSON text, or the rejection
  };
  // A failing command still answers successfully, with success false and its exit code and stderr;
  // the two unknown ids give different messages, so an id ending in _aux takes a second lookup
  // before failing.
  const Case cases[] = {
      {"s", "printf x >&2; exit 3", R"({"exitCode":3,"output":"","stderr":"x","success":false})"},
      {"s", "echo hi", R"({"exitCode":0,"output":"hi\n","stderr":"","success":true})"},
      {"s_aux", "true", R"({"exitCode":0,"output":"","stderr":"","success":true})"},
      {"nobody", "true", fail("Session not found")},
      {"nobody_aux", "true", fail("Session not found even after fallback")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_id + ": " + c.command);
    auto r = app.call("ssh_execute_command", {{"sessionId", c.session_id}, {"command", c.command}});
    if (c.answer) {
      ASSERT_TRUE(r) << r.error();
      // dump() compares the exact JSON text, so key order and spacing matter too.
      EXPECT_EQ(r->dump(), *c.answer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer.error());
    }
  }
}

TEST_F(RemoteExecCommands, ArgumentErrorsStopBeforeTheBody) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // Each case breaks exactly one argument (missing, of the wrong type, or given under another
  // key), and each would create dir/ran if its body ran.
  const Case cases[] = {
      {"ssh_execute_command", {{"command", "touch " + dir + "/ran"}}, "sessionId"},
      {"ssh_execute_command", {{"sessionId", "s"}, {"command", 5}}, "command"},
      {"sftp_upload", {{"sessionId", "s"}, {"localPath", "/etc/hostname"}, {"command", dir + "/ran"}}, "remotePath"},
      {"sftp_download", {{"sessionId", "s"}, {"remotePath", 7}, {"localPath", dir + "/ran"}}, "remotePath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    vantorel::testing::LogCapture log;
    auto r = app.call(c.command, c.args);
    ASSERT_FALSE(r);
    // Only the prefix is checked; the rest of the message comes from the argument parser.
    EXPECT_TRUE(r.error().starts_with(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command)))
        << r.error();
    EXPECT_EQ(log.text(), "");
  }
  // No file on disk and no event prove that no body ran, not just that none logged.
  EXPECT_FALSE(fs::exists(dir + "/ran"));
  EXPECT_TRUE(recorded.events().empty());
}

// The event is already there when the answer comes; a failure sends none.
TEST_F(RemoteExecCommands, TransfersAnswerAfterTheirEvent) {
  const vantorel::testing::TempDir local_dir("vantorel-transfer-cmd");
  const std::string local = local_dir.path();
  // The temporary stream is flushed and closed at the end of the statement, so the file holds "up"
  // before any upload.
  std::ofstream(local + "/up.txt") << "up";
  ASSERT_EQ(server.run_as_user("printf down > " + dir + "/down.txt"), 0);

  struct Case {
    const char* command;
    json args;
    const char* error;  // nullptr: success
    const char* event;
  };
  const Case cases[] = {
      {"sftp_upload",
       {{"localPath", local + "/up.txt"}, {"remotePath", dir + "/up.txt"}},
       nullptr,
       "upload-progress"},
      {"sftp_download",
       {{"remotePath", dir + "/down.txt"}, {"localPath", local + "/down.txt"}},
       nullptr,
       "download-progress"},
      {"sftp_download",
       {{"remotePath", dir + "/none"}, {"localPath", local + "/none"}},
       "[SFTP(2)] no such file",
       nullptr},
      {"sftp_upload",
       {{"localPath", local + "/none"}, {"remotePath", dir + "/none"}},
       "No such file or directory (os error 2)",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A copy, because the cases are const and sessionId is added to each.
    json args = c.args;
    args["sessionId"] = "s";
    // Cleared so each case sees only its own events.
    recorded.clear();
    auto r = app.call(c.command, args);
    // Events are read right after call() returns, so a success passes only if its single progress
    // event was sent before the answer.
    auto events = recorded.events();
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), R"({"success":true})");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, c.event);
      EXPECT_EQ(events[0].payload.dump(), R"({"progress":100})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(events.empty());
    }
  }
  // Both transfers must have moved the contents, not just reported success.
  EXPECT_EQ(read_file(dir + "/up.txt"), "up");
  EXPECT_EQ(read_file(local + "/down.txt"), "down");
}

}  // namespace
