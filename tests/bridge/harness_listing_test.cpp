// The listing's answer through the bridge harness: a directory far larger
// than real ones is answered whole, and the answer line is byte for byte
// what the answer's JSON tree writes, however odd the names.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures/ssh_server.hpp"
#include "fixtures/test_support.hpp"
#include "harness_process.hpp"
#include "sessions/manager.hpp"

namespace vantorel {
namespace {

using bridge_test::Harness;
using testing::SshServer;

// Each test gets its own harness process, whose session "s" is logged in with the key file in
// SetUp, plus a scratch directory on the shared server. Members are built in declaration order, so
// srv is bound before dir calls scratch_dir on it.
class HarnessListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no listing is sent over a session
    // that never connected.
    h.send(bridge_test::connect_line(1, "s", bridge_test::login_config(srv)));
    ASSERT_EQ(h.answers(1), (std::vector<json>{{{"id", 1}, {"ok", {{"success", true}}}}}));
  }

  // The answer line of one sftp_list.
  std::string list(int id, const std::string& path) {
    h.send(json{{"id", id}, {"cmd", "sftp_list"}, {"args", {{"sessionId", "s"}, {"path", path}}}}.dump());
    // The wait is long because a quarter-million-entry answer is one very long line. "no answer"
    // then fails the parse or the byte comparison that follows.
    return h.line(std::chrono::seconds(120)).value_or("no answer");
  }

  // The same listing through the session layer, as the answer's JSON tree
  // would write it out.
  std::string tree_line(int id, const std::string& path) {
    // A separate session manager with its own runtime lists the same path as session "ref" with
    // the key file, apart from the harness, so the two answers come from independent paths to the
    // same server.
    Runtime rt{2};
    sessions::SessionManager m;
    auto connected =
        testing::run(rt, m.connect("ref", {srv.host(), srv.port(), srv.user(), srv.keys().ed25519, std::nullopt}));
    // An error text returned here simply fails the equality check and shows the error in the
    // failure message.
    if (!connected) return connected.error();
    auto listed = testing::run(rt, m.sftp_list_dir("ref", path));
    if (!listed) return listed.error();
    json files = json::array();
    for (const auto& e : *listed) files.push_back(e.to_json());
    // No indent, raw non-ASCII output, and replacement of invalid UTF-8 instead of a throw: the
    // harness line must match this form byte for byte.
    return json{{"id", id}, {"ok", {{"files", std::move(files)}, {"success", true}}}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
  }

  SshServer& srv = SshServer::shared();
  Harness h;
  std::string dir = srv.scratch_dir();
};

TEST_F(HarnessListing, AQuarterMillionEntriesAreListedWhole) {
  // With seq running from 0 to 250000 and %06g, names run entry-000000 to entry-250000, so the top
  // name has no padding.
  constexpr std::size_t kEntries = 250'001;
  ASSERT_EQ(srv.run_as_user(fmt::format("cd '{}' && seq -f 'entry-%06g' 0 {} | xargs touch", dir, kEntries - 1)), 0);
  const std::string line = list(2, dir);
  const json answer = json::parse(line);
  ASSERT_TRUE(answer.contains("ok")) << line.substr(0, 300);
  const json& files = answer["ok"]["files"];
  // An exact count means nothing is cut off, however large the answer line is.
  ASSERT_EQ(files.size(), kEntries);
  std::set<std::string> names;
  for (const auto& f : files) {
    names.insert(f["name"].get<std::string>());
    ASSERT_EQ(f["path"], dir + "/" + f["name"].get<std::string>());
  }
  // A set as large as the list means no entry is listed twice.
  EXPECT_EQ(names.size(), kEntries);
  EXPECT_EQ(names.count("entry-250000"), 1u);
}

TEST_F(HarnessListing, TheAnswerLineIsWhatTheAnswerTreeWrites) {
  // The names cover quoting, control characters, non-ASCII text, a 255-byte name, and byte
  // sequences that are not valid UTF-8. The final count expects three of those.
  const std::vector<std::string> names = {
      "plain",
      "quote\"d",
      "back\\slash",
      "ctl \x01\x02\x1f end",
      "tab\tnl\ncr\rff\fbs\b",
      "del\x7f",
      "caf\xC3\xA9",
      "\xF0\x9F\x94\x91 key",
      "\xE2\x80\xA8 separator",
      "bad\xFF",
      "cut\xC3",
      "\xC0\xAF overlong",
      std::string(255, 'n'),
      " lead",
      ".hidden",
      R"({"json":[1]})",
  };
  for (const auto& name : names) {
    const std::string p = dir + "/" + name;
    // O_EXCL makes a repeated name fail instead of reusing a file. Each file holds its own name,
    // so file sizes differ.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    ::close(fd);
  }
  // sub stays empty, which gives a listing with no entries. link is a symlink to plain.
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("plain", (dir + "/link").c_str()), 0);
  // times[0] is the access time and times[1] the modification time; the later check expects the
  // second one as "modified".
  const timespec times[2] = {{1700000000, 0}, {4102444800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/plain").c_str(), times, 0), 0);

  int id = 2;
  // The directory, the same directory with a trailing slash, and the empty subdirectory are each
  // compared with the session layer's line under the same id.
  for (const std::string& path : {dir, dir + "/", dir + "/sub"}) {
    SCOPED_TRACE(path);
    const std::string line = list(id, path);
    EXPECT_EQ(line, tree_line(id, path));
    ++id;
  }
  // One more listing, under the next id, is searched for the escapes the answer must contain.
  const std::string line = list(id, dir);
  for (const char* part :
       {R"("name":"quote\"d")", R"("name":"back\\slash")", R"("name":"ctl \u0001\u0002\u001f end")",
        R"("name":"tab\tnl\ncr\rff\fbs\b")", "\"name\":\"del\x7f\"", "\"name\":\"caf\xC3\xA9\"",
        R"("modified":4102444800,"name":"plain")", R"("name":"{\"json\":[1]}")"})
    EXPECT_NE(line.find(part), std::string::npos) << part;
  // Names that are not UTF-8 are listed with an empty name and path.
  std::size_t unnamed = 0;
  // Searching again from at + 1 counts every occurrence, including adjacent ones.
  for (auto at = line.find(R"("name":"","path":"")"); at != std::string::npos;
       at = line.find(R"("name":"","path":"")", at + 1))
    ++unnamed;
  EXPECT_EQ(unnamed, 3u);
}

}  // namespace
}  // namespace vantorel
