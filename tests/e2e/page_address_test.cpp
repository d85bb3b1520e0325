// Which server the window takes its page from: the page address is
// http://localhost:1420/, and localhost is [::1] first, then 127.0.0.1. A
// listener of another local user on either must get nothing from the window,
// whether it was there before the start or came later.
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>
#include <thread>

#include "fixtures/provider_emulator.hpp"
#include "loopback.hpp"
#include "other_user_listener.hpp"
#include "window_fixture.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The relay's bound on the connections it holds at once.
constexpr int kRelayBound = 128;

std::string refusal(const std::string& address) {
  return fmt::format(
      "Refusing to load http://localhost:1420/: the server on {} belongs to uid {}, which is neither this user (uid "
      "{}) "
      "nor root",
      address, OtherUserListener::kNobody, ::getuid());
}

class PageAddressTest : public WindowFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    // Other runs on this machine serve and load port 1420 too; here they
    // neither catch this window's connections nor send any to these listeners.
    static const bool isolated = enter_private_network();
    if (!isolated) std::cerr << "no network namespace of its own: sharing port 1420 with the machine\n";
  }
  void TearDown() override {
    app_.reset();
    other_.reset();
    WindowFixture::TearDown();
  }

  std::unique_ptr<OtherUserListener> other_;
};

struct AddressCase {
  const char* name;
  const char* other_user;  // where another user listens on 1420
  const char* own;         // where the test's own page server listens, if anywhere
  const char* refused;     // the address the window names when it refuses, or null when the page loads
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const AddressCase kAddressCases[] = {
    {"OtherUserOnTheFirstAddress", "::1",       "127.0.0.1", "[::1]:1420"},
    {"OtherUserOnTheOnlyAddress",  "127.0.0.1", nullptr,     "127.0.0.1:1420"},
    {"OwnServerOnTheFirstAddress", "127.0.0.1", "::1",       nullptr},
};
// clang-format on

class PageAddressCases : public PageAddressTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(PageAddressCases, TheWindowLoadsOnlyFromTheFirstAddressThatAnswersAndOnlyWhenItIsTheUsersOwn) {
  const AddressCase& c = GetParam();
  other_ = std::make_unique<OtherUserListener>(c.other_user, 1420);
  if (c.own)
    server_ = std::make_unique<PageServer>(
        R"JS(report("loaded", { origin: location.origin, bridge: typeof window.vantorel.invoke });)JS", 1420, c.own);
  start_app();
  if (c.refused) {
    EXPECT_TRUE(wait_for_stderr(refusal(c.refused))) << app_->err();
    // Whatever would still have been sent has had its moment.
    std::this_thread::sleep_for(1s);
    if (server_) {
      EXPECT_EQ(server_->paths(), std::vector<std::string>{});
    }
  } else {
    EXPECT_EQ(report("loaded"), json({{"origin", "http://localhost:1420"}, {"bridge", "function"}}));
  }
  EXPECT_EQ(other_->received(), "");
  EXPECT_TRUE(app_->running()) << app_->err();
}

// scripts/run-app's look before the start comes to the same verdict.
TEST_P(PageAddressCases, PageCheckSaysWhatTheWindowWillDo) {
  const AddressCase& c = GetParam();
  other_ = std::make_unique<OtherUserListener>(c.other_user, 1420);
  if (c.own) server_ = std::make_unique<PageServer>("", 1420, c.own);
  AppProcess check(VANTOREL_PAGE_CHECK, {});
  const auto status = check.wait(kStartup);
  ASSERT_TRUE(status && WIFEXITED(*status)) << check.err();
  if (c.refused) {
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(check.err(), "page-check: " + refusal(c.refused) + "\n");
  } else {
    EXPECT_EQ(WEXITSTATUS(*status), 0) << check.err();
    const std::string own = c.own;
    const std::string at = own.find(':') == std::string::npos ? own : "[" + own + "]";
    EXPECT_EQ(check.out(), "page-check: http://localhost:1420/ is served from " + at + ":1420\n");
  }
  EXPECT_EQ(other_->received(), "");
}

INSTANTIATE_TEST_SUITE_P(Listeners, PageAddressCases, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageAddressTest, AListenerThatComesAfterTheLoadGetsNeitherTheRequestsNorTheReload) {
  server_ = std::make_unique<PageServer>(R"JS(
    if (!sessionStorage.getItem("reloaded")) {
      report("loaded", true);
      setTimeout(async () => {
        // A new connection each: the page server closes every one.
        await report("after", true);
        await fetch("/scenario.js?again");
        sessionStorage.setItem("reloaded", "1");
        location.reload();
      }, 2000);
    } else {
      report("reloaded", true);
    }
  )JS");
  start_app();
  report("loaded");
  other_ = std::make_unique<OtherUserListener>("::1", 1420);
  EXPECT_EQ(report("after"), true);
  EXPECT_TRUE(wait_for_stderr(refusal("[::1]:1420"))) << app_->err();
  EXPECT_FALSE(server_->wait_report("reloaded", 1s).has_value());
  EXPECT_EQ(other_->received(), "");
  EXPECT_TRUE(app_->running()) << app_->err();
}

TEST_F(PageAddressTest, AServerThatChangesHandsAfterTheLoadGetsNoConnection) {
  server_ = std::make_unique<PageServer>(R"JS(
    report("loaded", true);
    setTimeout(() => fetch("/scenario.js?again"), 2000);
  )JS");
  start_app();
  report("loaded");
  server_.reset();
  other_ = std::make_unique<OtherUserListener>("127.0.0.1", 1420);
  EXPECT_TRUE(wait_for_stderr(fmt::format(
      "Refusing a connection to localhost:1420: the server on 127.0.0.1:1420 belongs to uid {}, which is neither "
      "this user (uid {}) nor root",
      OtherUserListener::kNobody, ::getuid())))
      << app_->err();
  EXPECT_EQ(other_->received(), "");
  EXPECT_TRUE(app_->running()) << app_->err();
}

// A WebSocket server that takes every connection and keeps it: what a page
// would open by the hundred to run the application out of descriptors.
class HoldingServer {
 public:
  HoldingServer() : fd_(listen_on_loopback("127.0.0.1", 0)) {
    if (fd_ < 0) throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingServer() {
    stop_ = true;
    thread_.join();
    release();
    ::close(fd_);
  }
  std::uint16_t port() const { return bound_port(fd_); }
  int held() const { return count_; }
  // Lets every connection go.
  void release() {
    std::lock_guard lock(m_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (ssize_t n; request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
        request.append(buf, static_cast<std::size_t>(n));
      const auto at = request.find("Sec-WebSocket-Key: ");
      const std::string key =
          at == std::string::npos ? "" : request.substr(at + 19, request.find("\r\n", at) - at - 19);
      const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      ::SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
      unsigned char accept[64] = {};
      ::EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
      const std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      std::lock_guard lock(m_);
      held_.push_back(c);
      ++count_;
    }
  }

  int fd_;
  std::thread thread_;
  std::mutex m_;
  std::vector<int> held_;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
};

// The relay carries a page's connections in the application's own process:
// however many a page opens, it holds no more than its bound, and once they
// end it carries new ones again.
TEST_F(PageAddressTest, AFloodOfConnectionsFillsTheRelayAndNotTheApplication) {
  HoldingServer ws;
  constexpr int kOpened = 300;
  server_ = std::make_unique<PageServer>(with_numbers(R"JS(
    (async () => {
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      let open = 0, failed = 0;
      for (let i = 0; i < OPENED; i++) {
        const s = new WebSocket("ws://127.0.0.1:PORT/");
        s.onopen = () => open++;
        s.onerror = () => failed++;
      }
      while (open + failed < OPENED) await sleep(100);
      // The relay carries nothing more until the server lets them go.
      for (;;) {
        try {
          return await report("flood", { open, failed });
        } catch (e) {
          await sleep(200);
        }
      }
    })();
  )JS",
                                                      {{"OPENED", kOpened}, {"PORT", ws.port()}}));
  start_app();
  EXPECT_TRUE(wait_for_stderr("The page relay holds 128 connections: it refuses more until some end")) << app_->err();
  for (auto until = std::chrono::steady_clock::now() + kStartup;
       ws.held() < kRelayBound && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(server_->wait_report("flood", 1s).has_value());
  EXPECT_EQ(ws.held(), kRelayBound);
  ws.release();
  // The web view tries a host's WebSockets one at a time, so on a busy
  // machine some may still wait their turn at the release and get through
  // after it; every one is answered either way.
  const json flood = report("flood");
  const int open = flood.value("open", -1);
  EXPECT_EQ(open + flood.value("failed", -1), kOpened) << flood.dump();
  EXPECT_GE(open, kRelayBound) << flood.dump();
  EXPECT_LT(open, kOpened) << flood.dump();
  EXPECT_EQ(ws.held(), open);
  EXPECT_TRUE(app_->running()) << app_->err();
}

// Only the page address is the relay's to judge: every other address goes
// through the proxy the system names for it, as it did straight from the web view.
TEST_F(PageAddressTest, OtherAddressesStillGoThroughTheSystemsProxy) {
  ProviderEmulator proxy;
  server_ = std::make_unique<PageServer>(R"JS(
    fetch("http://example.invalid/plain", { mode: "no-cors" }).catch(() => {});
    fetch("https://example.invalid/tls", { mode: "no-cors" }).catch(() => {});
  )JS");
  start_app(
      {{"http_proxy", proxy.base_url()}, {"https_proxy", proxy.base_url()}, {"no_proxy", "localhost,127.0.0.1"}});
  auto asked = [&](const std::string& target) {
    for (const auto& r : proxy.requests())
      if (r.target == target) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + kStartup;
  while (!(asked("example.invalid:443") && (asked("example.invalid:80") || asked("http://example.invalid/plain"))) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(asked("example.invalid:443")) << app_->err();
  EXPECT_TRUE(asked("example.invalid:80") || asked("http://example.invalid/plain")) << app_->err();
}

}  // namespace
}  // namespace vantorel::testing
