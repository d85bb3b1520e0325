// The window shell's parts that need no window: the delivery bound, origins,
// the compiled context and what the executable carries.
#include <elf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <tuple>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app_context.hpp"
#include "fixtures/files.hpp"
#include "gtk/bridge_script.hpp"
#include "gtk/delivery_queue.hpp"
#include "gtk/origin.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using platform::gtk::Delivery;
using platform::gtk::DeliveryQueue;

Delivery item(std::size_t bytes, char fill = 'x') { return Delivery{{}, std::string(bytes, fill), 0, {}}; }

TEST(DeliveryQueueTest, KeepsOrderAndSchedulesOnceUntilDrained) {
  int scheduled = 0;
  DeliveryQueue q(1 << 20, [&] { ++scheduled; });
  q.push(Delivery{"main", "a", 0, {}}, true);
  q.push(Delivery{{}, "b", 0, {}}, true);
  q.push(Delivery{"main", "c", 0, {}}, true);
  EXPECT_EQ(scheduled, 1);
  auto batch = q.take();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].item + batch[1].item + batch[2].item, "abc");
  EXPECT_EQ(batch[1].window, "");
  q.push(item(1), true);
  EXPECT_EQ(scheduled, 2);
}

TEST(DeliveryQueueTest, ProducerWaitsWhileTheBoundIsExceededUntilThePagesTakeItIn) {
  DeliveryQueue q(1000, [] {});
  ASSERT_TRUE(q.push(item(1200), true));  // one item above the bound still goes
  std::atomic<bool> pushed{false};
  auto producer = std::async(std::launch::async, [&] {
    q.push(item(10), true);
    pushed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pushed);
  // Taking alone frees nothing: the bytes count until the page has run them.
  auto batch = q.take();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  q.release(1200);
  producer.get();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.outstanding_bytes(), 10u);
}

TEST(DeliveryQueueTest, MainThreadNeverWaitsAndCloseFreesWaiters) {
  DeliveryQueue q(10, [] {});
  EXPECT_TRUE(q.push(item(50), false));
  EXPECT_TRUE(q.push(item(50), false));  // may_wait false: over the bound, not blocked
  auto producer = std::async(std::launch::async, [&] { return q.push(item(1), true); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
  q.close();
  EXPECT_FALSE(producer.get());
  EXPECT_FALSE(q.push(item(1), false));
}

TEST(OriginTest, OfPageAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://LOCALHOST:1420/a/b?c#d", "http://localhost:1420"},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
      {"https://example.com:443/x", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://localhost:14200/", "http://localhost:14200"},
      {"http://user@localhost:1420/", "http://localhost:1420"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"", "null"},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(platform::gtk::origin_of(uri), origin) << uri;
}

TEST(SemVerTest, ParsesAndRefuses) {
  auto v = desktop::parse_semver("1.0.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre_release, "");
  EXPECT_EQ(v->build, "");
  auto full = desktop::parse_semver("2.10.3-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->minor, 10u);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.5");
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.x", "", "1..0", "1.0.0-", "1.0.0-01", "1.0.0+",
                          "1.0.0-a..b", "99999999999.0.0", " 1.0.0"})
    EXPECT_FALSE(desktop::parse_semver(bad)) << bad;
}

TEST(HttpOriginTest, OfTheDevelopmentAddress) {
  EXPECT_EQ(desktop::parse_http_origin("http://localhost:1420/").value_or(""), "http://localhost:1420");
  EXPECT_EQ(desktop::parse_http_origin("https://Example.org/x").value_or(""), "https://example.org");
  EXPECT_EQ(desktop::parse_http_origin("http://h:80/").value_or(""), "http://h");
  for (const char* bad :
       {"localhost:1420", "ftp://h/", "http://", "http://:1420/", "http://h:99999/", "http://h:x/", "http://u@h/"})
    EXPECT_FALSE(desktop::parse_http_origin(bad)) << bad;
}

TEST(AppContextTest, HoldsTheCompiledConfiguration) {
  auto made = desktop::make_app_context();
  ASSERT_TRUE(made) << made.error().message;
  const platform::AppContext& c = *made;
  EXPECT_EQ(c.product_name, "Vantorel");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.package.name, "Vantorel");
  EXPECT_EQ(std::tie(c.package.major, c.package.minor, c.package.patch), std::make_tuple(1u, 0u, 0u));
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.local_origins, std::vector<std::string>{"http://localhost:1420"});
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Vantorel");
  EXPECT_EQ(w.width, 1200.0);
  EXPECT_EQ(w.height, 800.0);
  EXPECT_TRUE(w.create && w.resizable && w.visible && w.decorations);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_EQ(c.default_window_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.default_window_icon_width, 32u);
  EXPECT_EQ(c.default_window_icon_height, 32u);
  // An Apple icon image: "icns" and its own length, big-endian.
  ASSERT_GE(c.app_icon.size(), 8u);
  EXPECT_EQ(std::string(c.app_icon.begin(), c.app_icon.begin() + 4), "icns");
  const std::uint32_t declared = (c.app_icon[4] << 24) | (c.app_icon[5] << 16) | (c.app_icon[6] << 8) | c.app_icon[7];
  EXPECT_EQ(declared, c.app_icon.size());
}

TEST(AppContextTest, FailsWithTheParseErrorOfABadFixedText) {
  auto bad_version = desktop::make_app_context({.version = "1.0"});
  ASSERT_FALSE(bad_version);
  EXPECT_TRUE(bad_version.error().message.starts_with("failed to parse the package version: "));
  auto bad_url = desktop::make_app_context({.dev_url = "localhost:1420"});
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().message.starts_with("failed to parse the development address: "));
}

TEST(BridgeScriptTest, CarriesTheKeyOfThisLaunch) {
  const std::string s = platform::gtk::bridge_script("0123456789abcdef0123456789abcdef", {"http://localhost:1420"});
  EXPECT_NE(s.find("\"0123456789abcdef0123456789abcdef\""), std::string::npos);
  EXPECT_EQ(s.find("@KEY@"), std::string::npos);
  EXPECT_EQ(s.find("@DELIVER@"), std::string::npos);
  EXPECT_EQ(s.find("@LOCAL@"), std::string::npos);
  // The origin test comes before the key is so much as assigned.
  const auto guard = s.find("if (!(location.origin===\"http://localhost:1420\")) return;");
  ASSERT_NE(guard, std::string::npos);
  EXPECT_LT(guard, s.find("var key"));
}

TEST(BridgeScriptTest, OriginGuardComparesWholeOrigins) {
  EXPECT_EQ(platform::gtk::local_origin_guard({"http://localhost:1420", "app://x"}),
            "location.origin===\"http://localhost:1420\"||location.origin===\"app://x\"");
  EXPECT_EQ(platform::gtk::local_origin_guard({}), "false");
  EXPECT_TRUE(platform::gtk::delivery_prefix({"http://localhost:1420"})
                  .starts_with("if(location.origin===\"http://localhost:1420\")"));
}

// The information property list, read back out of the built executable's ELF section.
TEST(InfoPlistTest, ExecutableCarriesItsThreeKeys) {
  ASSERT_TRUE(std::filesystem::is_regular_file(VANTOREL_APP));
  const std::string bin = testing::read_file(VANTOREL_APP);
  ASSERT_GE(bin.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, bin.data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  auto section = [&](int i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, bin.data() + eh.e_shoff + static_cast<std::size_t>(i) * eh.e_shentsize, sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  std::string plist;
  for (int i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (std::string(bin.data() + names.sh_offset + sh.sh_name) == "__info_plist")
      plist.assign(bin.data() + sh.sh_offset, sh.sh_size);
  }
  ASSERT_FALSE(plist.empty()) << "no __info_plist section";
  while (!plist.empty() && plist.back() == '\0') plist.pop_back();
  EXPECT_TRUE(plist.starts_with("<?xml"));
  for (const char* kv : {"<key>CFBundleName</key>\n\t<string>Vantorel</string>",
                         "<key>CFBundleShortVersionString</key>\n\t<string>1.0.0</string>",
                         "<key>CFBundleVersion</key>\n\t<string>1.0.0</string>"})
    EXPECT_NE(plist.find(kv), std::string::npos) << kv;
  std::size_t keys = 0;
  for (auto at = plist.find("<key>"); at != std::string::npos; at = plist.find("<key>", at + 1)) ++keys;
  EXPECT_EQ(keys, 3u);
}

}  // namespace
}  // namespace vantorel
