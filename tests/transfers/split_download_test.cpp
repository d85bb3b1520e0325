// Large downloads read in parts by several channels of the transfer's
// connection, behind a relay whose round trip asks for several readers:
// what is left of the target when one of them fails, runs out of room or
// finds the file shorter than it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/delay_relay.hpp"
#include "fixtures/files.hpp"
#include "fixtures/process_counts.hpp"
#include "fixtures/recording_sink.hpp"
#include "fixtures/sessions.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/tmpfs.hpp"
#include "fixtures/test_support.hpp"
#include "sftp/hostile_server.hpp"

namespace {
using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// 50 ms each way: two readers for a file of two parts or more.
constexpr auto kOneWay = 50ms;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// What the hostile server's broken files hold: byte i is i % 251.
std::string broken_file_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Every byte under `dir`, whatever name a copy in progress has there.
std::uintmax_t bytes_in(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n += size_or_zero(it->path());
  return n;
}

// A server whose files of 40 MiB cannot be read past 28 MiB, reached
// directly ("h") and through the relay ("hr").
class SplitDownloadFailure : public sftp_test::HostileServer {
 protected:
  static constexpr std::size_t kSize = 40 * kMiB;
  static constexpr std::size_t kBrokenAt = 28 * kMiB;

  void SetUp() override {
    start({"broken", std::to_string(kSize), std::to_string(kBrokenAt)});
    relay = std::make_unique<DelayRelay>(server->port(), kOneWay);
    register_session(manager, rt, "hr", *server, relay->port());
  }
  Status download_via(const std::string& id, const std::string& remote, const fs::path& local) {
    return run(rt, manager.sftp_download(sink, id, remote, local.string()));
  }

  std::unique_ptr<DelayRelay> relay;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// One reader fails halfway: the transfer answers its error once and sends
// no event. A target replaced through a temporary file is left as it was
// (or absent); one written in place, here through a link, is read by one
// channel and keeps what came before the failure, as without the split.
TEST_F(SplitDownloadFailure, AReaderFailingMidwayLeavesTheTargetAsTheReplaceRulesSay) {
  const fs::path alone = tmp / "alone";
  const auto whole = download_via("h", "/file", alone);
  ASSERT_FALSE(whole.has_value()) << "the broken file was read whole";
  const std::string expected_error = whole.error();
  EXPECT_EQ(expected_error, "failure");

  const std::string old = random_bytes(100000, 3);
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> setup;
    std::function<void(const fs::path& dir)> check;
  };
  const std::vector<Case> cases = {
      {"absent target", [](const fs::path&) {},
       [](const fs::path& dir) { EXPECT_EQ(names_in(dir), std::vector<std::string>{}); }},
      {"existing file of this user", [&](const fs::path& dir) { write_file(dir / "target", old); },
       [&](const fs::path& dir) {
         EXPECT_TRUE(read_file(dir / "target") == old) << "the old file was changed";
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"target"});
       }},
      {"link to a file, written in place",
       [&](const fs::path& dir) {
         write_file(dir / "real", old);
         fs::create_symlink("real", dir / "target");
       },
       [&](const fs::path& dir) {
         const std::string got = read_file(dir / "real");
         EXPECT_LE(got.size(), kBrokenAt);
         EXPECT_TRUE(got == broken_file_bytes(got.size())) << "not a prefix of the remote file";
         EXPECT_TRUE(fs::is_symlink(dir / "target"));
         EXPECT_EQ(names_in(dir), (std::vector<std::string>{"real", "target"}));
       }},
  };
  const std::size_t fds = fd_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / fmt::format("case{}", &c - cases.data());
    fs::create_directories(dir);
    c.setup(dir);
    auto st = download_via("hr", "/file", dir / "target");
    ASSERT_FALSE(st.has_value()) << "the broken file was read whole";
    EXPECT_EQ(st.error(), expected_error);
    EXPECT_TRUE(sink->take().empty());
    c.check(dir);
  }
  EXPECT_EQ(fd_count(), fds);
}

class SplitDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = std::make_unique<DelayRelay>(server.port(), kOneWay);
    register_session(mgr, rt, "r", server, relay->port());
  }
  Status download(const std::string& from, const fs::path& to) {
    return run(rt, mgr.sftp_download(sink, "r", from, to.string()));
  }

  Runtime rt{2};
  SshServer& server = SshServer::shared();
  sessions::SessionManager mgr;
  std::unique_ptr<DelayRelay> relay;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  TempDir local_dir{"vantorel-split"};
  fs::path local = local_dir.path();
  std::string remote = server.scratch_dir();
};

// Every byte where it belongs, whichever reader copied it, and the
// target's mode kept.
TEST_F(SplitDownloads, ALargeFileReadByTwoChannelsIsWhole) {
  const std::string content = random_bytes(96 * kMiB + 12345, 7);
  write_file(remote + "/big", content);
  write_file(local / "big", "old");
  ::chmod((local / "big").c_str(), 0640);
  auto st = download(remote + "/big", local / "big");
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_TRUE(read_file(local / "big") == content);
  EXPECT_EQ(fs::status(local / "big").permissions(), fs::perms(0640));
  EXPECT_EQ(sink->take().size(), 1u);
  EXPECT_EQ(names_in(local), std::vector<std::string>{"big"});
}

// Readers write at their offsets into one temporary file. When that file
// runs out of room, the download starts again in place on one channel, as a
// whole-file download does; when even that does not fit, its error is the
// answer.
TEST_F(SplitDownloads, RunningOutOfRoomWritesInPlace) {
  const fs::path mnt = local / "small";
  const Tmpfs small(mnt, "48m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  struct Case {
    const char* name;
    std::size_t size;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"fits in place", 30 * kMiB, nullptr},
      {"fits nowhere", 60 * kMiB, "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = random_bytes(c.size, 24);
    write_file(remote + "/src", content);
    write_file(mnt / "target", random_bytes(20 * kMiB, 25));
    auto st = download(remote + "/src", mnt / "target");
    if (c.error == nullptr) {
      ASSERT_TRUE(st.has_value()) << st.error();
      EXPECT_TRUE(read_file(mnt / "target") == content);
      EXPECT_EQ(sink->take().size(), 1u);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), c.error);
      EXPECT_TRUE(sink->take().empty());
    }
    EXPECT_EQ(names_in(mnt), std::vector<std::string>{"target"});
  }
}

// A remote file cut short while its parts are read: the download ends with
// what was there, a prefix of the file, or with an error, and never hangs.
TEST_F(SplitDownloads, RemoteFileShrinkingWhileItsPartsAreReadLeavesAPrefix) {
  const std::string src = remote + "/shrinking";
  const std::string content = random_bytes(64 * kMiB, 11);
  write_file(src, content);
  const fs::path dst = local / "shrunk";
  auto pending = start(rt, mgr.sftp_download(sink, "r", src, dst.string()));
  while (pending.wait_for(1ms) != std::future_status::ready && bytes_in(local) < 8 * kMiB) {
  }
  ASSERT_EQ(::truncate(src.c_str(), 4 * kMiB), 0);
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto st = pending.get();
  if (st) {
    const std::string got = read_file(dst);
    EXPECT_EQ(sink->take().size(), 1u);
    EXPECT_GE(got.size(), 4 * kMiB);
    EXPECT_TRUE(got == content.substr(0, got.size())) << "not a prefix of the remote file";
  } else {
    EXPECT_FALSE(st.error().empty());
    EXPECT_TRUE(sink->take().empty());
  }
  EXPECT_LE(names_in(local).size(), 1u) << "a temporary file was left";
}

}  // namespace
