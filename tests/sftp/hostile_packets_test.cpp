// SFTP packets from a server that lies about their length or sends what
// nobody asked for: each call fails with its own text, soon and without
// holding what the server sends. The server is the fixture's sshd running
// tests/fixtures/hostile_sftp.py as its SFTP subsystem.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/process_counts.hpp"
#include "fixtures/test_support.hpp"
#include "hostile_server.hpp"

namespace vantorel::sftp_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorel::testing::reset_peak;
using vantorel::testing::run;
using vantorel::testing::status_kib;

constexpr long kMiB = 1024 * 1024;

class HostilePackets : public HostileServer {
 protected:
  std::string list_error(const std::string& path) {
    auto listed = run(rt, manager.sftp_list_dir("h", path));
    return listed ? "listed " + std::to_string(listed->size()) : listed.error();
  }
};

struct PacketCase {
  const char* what;
  std::vector<std::string> server;
  bool download;
  std::string error;
};

TEST_F(HostilePackets, OversizedAndUnaskedPacketsFailSoonWithoutBeingHeld) {
  const std::string held = "SFTP packets held unread exceed 48 MiB or 8192 packets";
  const auto too_large = [](const char* n) {
    return std::string("[Session(-25)] SFTP packet too large (") + n + " bytes announced, at most 67108864)";
  };
  // clang-format off
  const std::vector<PacketCase> cases = {
      {"list, a NAME packet of 2 GiB",          {"huge", "2147483648"},    false, too_large("2147483648")},
      {"download, a NAME packet of 3 GiB",      {"huge", "3221225472"},    true,  too_large("3221225472")},
      {"download, a NAME packet of 4 GiB - 1",  {"huge", "4294967295"},    true,  too_large("4294967295")},
      {"list, small packets nobody asked for",  {"flood", "0", "readdir"}, false, "[Session(-25)] " + held},
      {"list, large packets nobody asked for",  {"flood", "32768", "readdir"}, false, "[Session(-25)] " + held},
      {"download, small ones while reading",    {"flood", "0", "read"},    true,  held},
      {"download, large ones while reading",    {"flood", "32768", "read"}, true, held},
  };
  // clang-format on
  const int threads = testing::thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.server);
    const int fds = testing::fd_count();
    const long rss = status_kib("VmRSS") * 1024;
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    if (c.download) {
      auto st = download("/evil", tmp / "got");
      error = st ? "downloaded" : st.error();
    } else {
      error = list_error("/evil");
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    const long grew = status_kib("VmHWM") * 1024 - rss;
    EXPECT_EQ(error, c.error);
    EXPECT_LT(took, 30s);
    EXPECT_LT(grew, 256 * kMiB);
    std::cout << "[ measured ] " << c.what << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, peak +" << grew / kMiB
              << " MiB\n";
    // Nothing of the listing was written, and the session's connection still serves.
    if (c.download) {
      EXPECT_FALSE(fs::exists(tmp / "got" / "a.txt"));
    }
    EXPECT_EQ(list_error("/nowhere"), "[SFTP(2)] no such file");
    EXPECT_LE(testing::fd_count(), fds);
    fs::remove_all(tmp / "got");
  }
  (void)run(rt, manager.disconnect_all());
  server.reset();
  // Pool threads that served the cases leave once idle.
  for (int i = 0; i < 300 && testing::thread_count() > threads; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LE(testing::thread_count(), threads);
}

TEST_F(HostilePackets, AWholeDirectoryInOneNamePacketStillLists) {
  // As some servers send it: 30,000 entries, some 7 MB in one answer.
  start({"bulk", "30000", "200"});
  auto listed = run(rt, manager.sftp_list_dir("h", "/evil"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 30000u);
  EXPECT_EQ(listed->front().name, "00000000" + std::string(192, 'n'));
  EXPECT_EQ(listed->back().path, "/evil/00029999" + std::string(192, 'n'));
}

}  // namespace
}  // namespace vantorel::sftp_test
