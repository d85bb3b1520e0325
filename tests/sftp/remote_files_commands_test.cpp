// The five remote file commands through the real dispatcher of the headless
// application, on connections that ssh_connect opened to the fixture's sshd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "fixtures/connected_app.hpp"
#include "fixtures/log_capture.hpp"
#include "sftp_test_support.hpp"

namespace vantorel::sftp_test {
namespace {

namespace fs = std::filesystem;
using desktop::HeadlessApp;
using testing::LogCapture;

// Adds only a shell helper to the connected application fixture; the tests use its app, its
// server, its scratch directory dir and its session "s".
class RemoteFileCommands : public testing::ConnectedApp {
 protected:
  // Runs the command as the test user and fails on a nonzero exit status; as an ASSERT inside a
  // helper, a failure ends only this helper, not the calling test.
  void sh(const std::string& command) { ASSERT_EQ(server.run_as_user(command), 0) << command; }
};

TEST_F(RemoteFileCommands, ListAnswersFilesAndSuccess) {
  // A 3-byte file with its time set to 1700000000 and an empty directory make the expected replies
  // exact to the byte.
  sh("cd " + dir + " && mkdir d e && printf abc > d/f && touch -d @1700000000 d/f");
  LogCapture log;
  // The reply is compared as its full serialized text, so field names, their order and the size 3
  // that comes from "abc" all count.
  auto listed = app.call("sftp_list", {{"sessionId", "s"}, {"path", dir + "/d"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(), R"({"files":[{"isDir":false,"modified":1700000000,"name":"f","path":")" + dir +
                                R"(/d/f","size":3}],"success":true})");

  // The unknown "extra" argument changes nothing: the reply is the same empty success.
  auto empty = app.call("sftp_list", {{"sessionId", "s"}, {"path", dir + "/e"}, {"extra", 1}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"files":[],"success":true})");

  // The line comes before the operation, so a failing call writes it too.
  auto missing = app.call("sftp_list", {{"sessionId", "nobody"}, {"path", "/x y"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session not found");
  // One line per call, in call order, each holding the session id and the path exactly as given,
  // so the space in "/x y" appears unquoted.
  EXPECT_EQ(log.text(), "[Native] sftp_list: s " + dir + "/d\n[Native] sftp_list: s " + dir +
                            "/e\n[Native] sftp_list: nobody /x y\n");
}

TEST_F(RemoteFileCommands, EditingCommandsAnswerSuccess) {
  sh("cd " + dir + " && touch file && mkdir empty && touch moved-from");
  struct Case {
    std::string command;
    json args;
    std::string gone;     // "" when nothing should disappear
    std::string present;  // "" when nothing should appear
  };
  // The cases run in this order on one directory, each on an entry of its own, so one case's
  // effect cannot satisfy another's check.
  for (const Case& c : std::vector<Case>{
           {"sftp_create_directory", {{"path", dir + "/made"}}, "", "made"},
           {"sftp_rename",
            {{"oldPath", dir + "/moved-from"}, {"newPath", dir + "/moved-to"}},
            "moved-from",
            "moved-to"},
           // The two delete commands remove whatever the server finds there.
           {"sftp_delete_file", {{"path", dir + "/empty"}}, "empty", ""},
           {"sftp_delete_directory", {{"path", dir + "/file"}}, "file", ""},
       }) {
    SCOPED_TRACE(c.command);
    // The table's arguments are copied before the session id is added, so the table itself stays
    // free of it.
    json args = c.args;
    args["sessionId"] = "s";
    auto r = app.call(c.command, args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"success":true})");
    // An empty name skips its check, as in the two delete cases that make nothing appear.
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(dir + "/" + c.gone));
    }
    if (!c.present.empty()) {
      EXPECT_TRUE(fs::exists(dir + "/" + c.present));
    }
  }
}

TEST_F(RemoteFileCommands, FailuresAreTheOperationsTextUnchanged) {
  sh("cd " + dir + " && mkdir full && touch full/keep");
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // A non-empty directory makes both delete commands and the create fail; ids match exactly, so
  // "S" and "other" are unknown while "s" is connected, and the empty rename paths are never
  // reached.
  for (const Case& c : std::vector<Case>{
           {"sftp_delete_file", {{"sessionId", "s"}, {"path", dir + "/full"}}, "[SFTP(4)] failure"},
           {"sftp_delete_directory", {{"sessionId", "s"}, {"path", dir + "/full"}}, "[SFTP(4)] failure"},
           {"sftp_list", {{"sessionId", "s"}, {"path", dir + "/missing"}}, "[SFTP(2)] no such file"},
           {"sftp_create_directory", {{"sessionId", "s"}, {"path", dir + "/full"}}, "[SFTP(4)] failure"},
           {"sftp_rename",
            {{"sessionId", "s"}, {"oldPath", dir + "/gone"}, {"newPath", dir + "/x"}},
            "[SFTP(2)] no such file"},
           {"sftp_create_directory", {{"sessionId", "other"}, {"path", dir + "/x"}}, "Session not found"},
           {"sftp_rename", {{"sessionId", "other"}, {"oldPath", ""}, {"newPath", ""}}, "Session not found"},
           {"sftp_delete_file", {{"sessionId", "S"}, {"path", dir}}, "Session not found"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = app.call(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the failed calls touched the tree.
  EXPECT_TRUE(fs::exists(dir + "/full/keep"));
}

// A NUL in a path is the session layer's refusal: after the session look-up
// and the connection's lock, with nothing sent but the channel request.
TEST_F(RemoteFileCommands, PathWithANulIsRefusedAfterTheLookUpAndTheLock) {
  sh("touch " + dir + "/a && mkdir " + dir + "/d");
  // Built with an explicit length of one, since a "\0" literal read as a C string would give an
  // empty string.
  const std::string nul("\0", 1);
  struct Case {
    std::string command;
    json args;
  };
  // The NUL sits in the middle, at the end or after a valid prefix, and in either rename path, so
  // no position gets past the check.
  const std::vector<Case> cases = {
      {"sftp_list", {{"path", dir + nul + "/d"}}},
      {"sftp_create_directory", {{"path", dir + "/made" + nul + "x"}}},
      {"sftp_rename", {{"oldPath", dir + "/a" + nul}, {"newPath", dir + "/b"}}},
      {"sftp_rename", {{"oldPath", dir + "/a"}, {"newPath", dir + "/b" + nul + "c"}}},
      {"sftp_delete_file", {{"path", dir + "/a" + nul + "x"}}},
      {"sftp_delete_directory", {{"path", dir + "/d" + nul}}},
  };
  // Reduces a reply or an error to one string, so success and failure compare alike.
  auto call = [&](const Case& c, const std::string& session_id) {
    json args = c.args;
    args["sessionId"] = session_id;
    auto r = app.call(c.command, args);
    return r ? r->dump() : r.error();
  };
  // The known session reaches the session layer's NUL refusal while the unknown one stops at the
  // look-up, which shows that the look-up comes first.
  for (const auto& [session_id, error] : std::vector<std::pair<std::string, std::string>>{
           {"s", "[Session(-34)] path provided contains a 0 byte"}, {"nobody", "Session not found"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command + " " + session_id + " " + c.args.dump());
      EXPECT_EQ(call(c, session_id), error);
    }
  }
  // A poisoned connection answers before any path is looked at.
  for (const char* id : {"s", "s_sftp"})
    if (auto s = testing::registered(app.state().session_manager, app.handle().runtime(), id)) s->poison();
  // Both "s" and its "s_sftp" file connection are poisoned where registered, since a file command
  // on "s" may go through either; the poison answer then comes before the NUL check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " poisoned " + c.args.dump());
    EXPECT_EQ(call(c, "s"), "Poison");
  }
  // No case, refused or poisoned, changed the tree.
  EXPECT_TRUE(fs::exists(dir + "/a"));
  EXPECT_TRUE(fs::is_directory(dir + "/d"));
  EXPECT_FALSE(fs::exists(dir + "/made"));
  EXPECT_FALSE(fs::exists(dir + "/b"));
}

// The first argument that cannot be decoded ends the call before the body runs.
TEST_F(RemoteFileCommands, ArgumentErrorsNameTheFirstBadKey) {
  sh("touch " + dir + "/keep");
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  // A misspelled key counts as missing, and null, a number or an array count as undecodable; when
  // several keys are bad, as in the empty object, the error names sessionId.
  for (const Case& c : std::vector<Case>{
           {"sftp_list", json::object(), "sessionId"},
           {"sftp_list", {{"session_id", "s"}, {"path", dir}}, "sessionId"},
           {"sftp_list", {{"sessionId", "s"}}, "path"},
           {"sftp_list", {{"sessionId", "s"}, {"path", nullptr}}, "path"},
           {"sftp_rename", {{"sessionId", "s"}, {"oldPath", dir + "/keep"}}, "newPath"},
           {"sftp_rename", {{"sessionId", "s"}, {"oldPath", 1}, {"newPath", dir + "/x"}}, "oldPath"},
           {"sftp_delete_file", {{"sessionId", 7}, {"path", dir + "/keep"}}, "sessionId"},
           {"sftp_delete_directory", {{"path", dir + "/keep"}}, "sessionId"},
           {"sftp_create_directory", {{"sessionId", "s"}, {"path", json::array()}}, "path"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    LogCapture log;
    auto r = app.call(c.command, c.args);
    ASSERT_FALSE(r);
    // The key and the command each appear between backticks in the text.
    EXPECT_NE(r.error().find("`" + c.key + "`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("`" + c.command + "`"), std::string::npos) << r.error();
    // An empty log shows the body never ran, since the body writes its line before anything else.
    EXPECT_EQ(log.text(), "");
  }
  // The rename with a numeric oldPath made no "x", and keep survived every call.
  EXPECT_TRUE(fs::exists(dir + "/keep"));
  EXPECT_FALSE(fs::exists(dir + "/x"));
}

}  // namespace
}  // namespace vantorel::sftp_test
