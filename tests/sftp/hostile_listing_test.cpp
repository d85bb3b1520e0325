// Listings from a server that lies: names that climb out of a download's
// target, and a listing that never ends. The server is the fixture's sshd
// running tests/fixtures/hostile_sftp.py as its SFTP subsystem.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/connected_app.hpp"
#include "fixtures/test_support.hpp"
#include "hostile_server.hpp"

namespace vantorel::sftp_test {
namespace {

namespace fs = std::filesystem;
using vantorel::testing::run;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every path below `root`, relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

struct NameCase {
  std::string name;
  std::string error;
};

TEST_F(HostileServer, EntryNamesThatAreNotOneFileNameFailTheDownloadAndWriteNothing) {
  const std::vector<NameCase> cases = {
      {"../../../escaped.txt",
       R"(Unsafe entry name "../../../escaped.txt" in the listing of "/evil": the name contains "/")"},
      {"sub/../../../../escaped.txt",
       R"(Unsafe entry name "sub/../../../../escaped.txt" in the listing of "/evil": the name contains "/")"},
      {"/tmp/escaped-absolute.txt",
       R"(Unsafe entry name "/tmp/escaped-absolute.txt" in the listing of "/evil": the name contains "/")"},
      {"", R"(Unsafe entry name "" in the listing of "/evil": the name is empty)"},
      {std::string("a\0b", 3), R"(Unsafe entry name "a\0b" in the listing of "/evil": the name contains a NUL byte)"},
      {"line\nbreak/x", R"(Unsafe entry name "line\nbreak/x" in the listing of "/evil": the name contains "/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A harmless entry first: nothing of the listing is written when one name is bad.
    start({"names", hex("ok.txt") + "," + hex(c.name)});
    const fs::path target = tmp / "deep" / "er" / "got";
    auto st = download("/evil", target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(tree(tmp), (std::vector<std::string>{"deep", "deep/er", "deep/er/got"}));
    EXPECT_FALSE(fs::exists("/tmp/escaped-absolute.txt"));
    fs::remove_all(tmp / "deep");
  }
}

TEST_F(HostileServer, PlainNamesStillDownloadAndListingsShowNamesAsSent) {
  start({"names", hex("ok.txt") + "," + hex(".hidden") + "," + hex("../up") + "," + hex("/abs")});
  // The listing shows what the server sent; nothing local is made of it.
  auto listed = run(rt, manager.sftp_list_dir("h", "/evil"));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const auto& e : *listed) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/evil/ok.txt", "/evil/.hidden", "/evil/../up", "/abs"}));

  start({"names", hex("ok.txt") + "," + hex(".hidden") + "," + hex("...")});
  auto st = download("/evil", tmp / "got");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(tree(tmp), (std::vector<std::string>{"got", "got/...", "got/.hidden", "got/ok.txt"}));
  EXPECT_EQ(vantorel::testing::read_file(tmp / "got" / "ok.txt"), "data\n");
}

struct EndlessCase {
  const char* what;
  std::string name_length;
  bool download;
  std::string error;
};

TEST_F(HostileServer, AListingThatNeverEndsIsCutOffAtItsBound) {
  const std::string entries = R"(Directory listing of "/endless" exceeds 2000000 entries)";
  const std::string bytes = R"(Directory listing of "/endless" exceeds 256 MiB of names and attributes)";
  const std::vector<EndlessCase> cases = {
      {"list, short names", "8", false, entries},
      {"list, long names", "400", false, bytes},
      {"download, short names", "8", true, entries},
      {"download, long names", "400", true, bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start({"endless", c.name_length});
    std::string error;
    if (c.download) {
      auto st = download("/endless", tmp / "got");
      ASSERT_FALSE(st);
      error = st.error();
      EXPECT_EQ(tree(tmp), (std::vector<std::string>{"got"}));
    } else {
      auto listed = run(rt, manager.sftp_list_dir("h", "/endless"));
      ASSERT_FALSE(listed);
      error = listed.error();
    }
    EXPECT_EQ(error, c.error);
    // The connection is still good for the next call.
    auto again = run(rt, manager.sftp_list_dir("h", "/nowhere"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "[SFTP(2)] no such file");
    fs::remove_all(tmp / "got");
  }
}

// The page's listing counts the answer it writes against the bound: long
// names end it at the bytes, never only at the entry count.
TEST_F(HostileServer, ThePagesListingIsBoundedByWhatItsAnswerHolds) {
  start({"endless", "400"});
  desktop::HeadlessApp app;
  auto connected = testing::connect_with_key(app, *server, "h");
  ASSERT_TRUE(connected) << connected.error();
  auto listed = app.call("sftp_list", {{"sessionId", "h"}, {"path", "/endless"}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), R"(Directory listing of "/endless" exceeds 256 MiB of names and attributes)");
}

}  // namespace
}  // namespace vantorel::sftp_test
