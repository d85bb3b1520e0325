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
#include "gtk/socket_owners.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using platform::gtk::Delivery;
using platform::gtk::DeliveryQueue;

// Builds a delivery with no window name and a payload of `bytes` copies of `fill`; the tests below
// treat that payload's length as the byte count the queue's bound weighs, e.g. item(1200) is later
// given back with release(1200).
Delivery item(std::size_t bytes, char fill = 'x') { return Delivery{{}, std::string(bytes, fill), 0, {}}; }

// The scheduling callback runs on the push that finds the queue empty and not again until take()
// has emptied it, so three pushes give one call and the push after take() gives the second.
TEST(DeliveryQueueTest, KeepsOrderAndSchedulesOnceUntilDrained) {
  int scheduled = 0;
  // A 1 MiB bound keeps every push here under it, so only scheduling is exercised; the callback
  // just counts its calls.
  DeliveryQueue q(1 << 20, [&] { ++scheduled; });
  q.push(Delivery{"main", "a", 0, {}}, true);
  q.push(Delivery{{}, "b", 0, {}}, true);
  q.push(Delivery{"main", "c", 0, {}}, true);
  EXPECT_EQ(scheduled, 1);
  auto batch = q.take();
  ASSERT_EQ(batch.size(), 3u);
  // Items come out in push order, and a delivery pushed with an empty window keeps it empty rather
  // than taking a neighbour's.
  EXPECT_EQ(batch[0].item + batch[1].item + batch[2].item, "abc");
  EXPECT_EQ(batch[1].window, "");
  q.push(item(1), true);
  EXPECT_EQ(scheduled, 2);
}

// The bound counts bytes from push until release(), not until take(): a waiting producer stays
// blocked through take() and goes on only once release() brings the count back under the bound.
TEST(DeliveryQueueTest, ProducerWaitsWhileTheBoundIsExceededUntilThePagesTakeItIn) {
  DeliveryQueue q(1000, [] {});
  ASSERT_TRUE(q.push(item(1200), true));  // one item above the bound still goes
  std::atomic<bool> pushed{false};
  // The second push runs on another thread because, with may_wait true, it blocks while 1200
  // outstanding bytes exceed the 1000-byte bound.
  auto producer = std::async(std::launch::async, [&] {
    q.push(item(10), true);
    pushed = true;
  });
  // The sleeps only give a wrongly unblocked producer time to set the flag; they order nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pushed);
  // Taking alone frees nothing: the bytes count until the page has run them.
  auto batch = q.take();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  // Releasing the 1200 taken bytes drops the count to 0, so the waiting push of 10 goes in and
  // leaves 10 outstanding.
  q.release(1200);
  producer.get();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.outstanding_bytes(), 10u);
}

// Pushes with may_wait false are accepted however far over the bound they go, while a waiting push
// blocks; close() wakes that push with false and refuses the pushes after it.
TEST(DeliveryQueueTest, MainThreadNeverWaitsAndCloseFreesWaiters) {
  DeliveryQueue q(10, [] {});
  // With a 10-byte bound, two 50-byte pushes leave 100 outstanding, so the next waiting push must
  // block.
  EXPECT_TRUE(q.push(item(50), false));
  EXPECT_TRUE(q.push(item(50), false));  // may_wait false: over the bound, not blocked
  auto producer = std::async(std::launch::async, [&] { return q.push(item(1), true); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
  // close() is what ends the wait: the future was still pending after 100 ms.
  q.close();
  EXPECT_FALSE(producer.get());
  EXPECT_FALSE(q.push(item(1), false));
}

// origin_of keeps scheme, lower-cased host and port, drops the port when it is the scheme's
// default (80, 443) and drops user, path, query and fragment; a longer port such as 14200 is kept
// whole, and addresses without a host, like the empty string, give "null".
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
  // Streaming the address tags a failing case with its input.
  for (const auto& [uri, origin] : cases) EXPECT_EQ(platform::gtk::origin_of(uri), origin) << uri;
}

// Rows as the kernel writes them: the address in its words, the port in hex.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:058C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 2 1 0 100 0 0 10 0\n"
    "   2: 0100007F:D431 0100007F:058C 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0 20 4 30 10 -1\n"
    "   3: garbage line\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:058C 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000 65534        0 4 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    44        0 5 1 0 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:2328 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    55        0 6 1 0 100 0 0 10 0\n";

// Copies the given bytes into address from index 0, four for IPv4 or sixteen for IPv6, leaving the
// rest as constructed; the port is passed as a plain number such as 1420.
platform::gtk::Endpoint endpoint(bool v6, std::initializer_list<int> bytes, std::uint16_t port) {
  platform::gtk::Endpoint e;
  e.v6 = v6;
  std::size_t i = 0;
  for (int b : bytes) e.address[i++] = static_cast<std::uint8_t>(b);
  e.port = port;
  return e;
}

TEST(SocketOwnersTest, ListenersAreMatchedTheWayTheKernelPicksThem) {
  using namespace platform::gtk;
  // false selects the IPv4 row format; the header and the garbage line fall out, leaving three of
  // the four data rows.
  auto rows = parse_socket_table(kTcp, false);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(endpoint_text(rows[0].local), "127.0.0.1:1420");
  // 0x0A is the state the kernel writes for a listening socket; row 2's 01 is an established
  // connection and must not count as a listener.
  EXPECT_EQ(rows[0].state, 0x0A);
  const auto v6 = parse_socket_table(kTcp6, true);
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ(endpoint_text(v6[0].local), "[::1]:1420");
  // Both families go into one list, since listener_uids must weigh an exact address against the
  // IPv4 and IPv6 wildcards across them.
  rows.insert(rows.end(), v6.begin(), v6.end());
  const auto v4 = [](int last, std::uint16_t port) { return endpoint(false, {127, 0, 0, last}, port); };
  const Endpoint v6_loopback = endpoint(true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1420);
  const Endpoint v6_other = endpoint(true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 8080);
  struct Case {
    const char* what;
    Endpoint target;
    std::vector<unsigned> uids;
  };
  // clang-format off
  const Case cases[] = {
      {"its own IPv4 address",                        v4(1, 1420),  {1000}},
      {"its own IPv6 address",                        v6_loopback,  {65534}},
      {"IPv4 any before IPv6 any",                    v4(2, 8080),  {33}},
      {"IPv6 any",                                    v6_other,     {44}},
      {"an IPv6 socket on the mapped IPv4 address",   v4(1, 9000),  {55}},
      {"nothing listens there",                       v4(1, 1421),  {}},
      {"a connected socket is not a listener",        v4(1, 54321), {}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(listener_uids(rows, c.target), c.uids) << c.what;
  EXPECT_EQ(connection_uid(rows, v4(1, 54321), v4(1, 1420)), 1000u);
  EXPECT_EQ(connection_uid(rows, v4(1, 1420), v4(1, 54321)), std::nullopt);
}

// parse_semver takes exactly three dot-separated numbers with optional "-pre" and "+build" parts,
// which come back without their markers.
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
  // Refused: wrong part counts, leading zeros in a number or numeric pre-release identifier, empty
  // identifiers, a marker with nothing after it, a number as large as 99999999999, and a leading
  // space.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.x", "", "1..0", "1.0.0-", "1.0.0-01", "1.0.0+",
                          "1.0.0-a..b", "99999999999.0.0", " 1.0.0"})
    EXPECT_FALSE(desktop::parse_semver(bad)) << bad;
}

// parse_http_origin accepts only http and https with a non-empty host and a numeric in-range port,
// refuses user info, lower-cases the host and drops a default port such as 80.
TEST(HttpOriginTest, OfTheDevelopmentAddress) {
  EXPECT_EQ(desktop::parse_http_origin("http://localhost:1420/").value_or(""), "http://localhost:1420");
  EXPECT_EQ(desktop::parse_http_origin("https://Example.org/x").value_or(""), "https://example.org");
  EXPECT_EQ(desktop::parse_http_origin("http://h:80/").value_or(""), "http://h");
  for (const char* bad :
       {"localhost:1420", "ftp://h/", "http://", "http://:1420/", "http://h:99999/", "http://h:x/", "http://u@h/"})
    EXPECT_FALSE(desktop::parse_http_origin(bad)) << bad;
}

TEST(AppContextTest, HoldsTheCompiledConfiguration) {
  // Called with no arguments, make_app_context builds from the compiled-in texts; a failure
  // carries a message.
  auto made = desktop::make_app_context();
  ASSERT_TRUE(made) << made.error().message;
  const platform::AppContext& c = *made;
  EXPECT_EQ(c.product_name, "Vantorel");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.package.name, "Vantorel");
  // Ties the three version numbers so one comparison checks them all.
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
  // 4096 bytes is 32 × 32 pixels at four bytes (RGBA) each.
  EXPECT_EQ(c.default_window_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.default_window_icon_width, 32u);
  EXPECT_EQ(c.default_window_icon_height, 32u);
  // An Apple icon image: "icns" and its own length, big-endian.
  ASSERT_GE(c.app_icon.size(), 8u);
  EXPECT_EQ(std::string(c.app_icon.begin(), c.app_icon.begin() + 4), "icns");
  // Assembles bytes 4 to 7 most significant first; the declared length must equal the whole blob,
  // so a truncated or padded icon fails.
  const std::uint32_t declared = (c.app_icon[4] << 24) | (c.app_icon[5] << 16) | (c.app_icon[6] << 8) | c.app_icon[7];
  EXPECT_EQ(declared, c.app_icon.size());
}

TEST(AppContextTest, FailsWithTheParseErrorOfABadFixedText) {
  // The designated initializer replaces one fixed text and keeps the others, so each failure is
  // traced to its field through the message prefix.
  auto bad_version = desktop::make_app_context({.version = "1.0"});
  ASSERT_FALSE(bad_version);
  EXPECT_TRUE(bad_version.error().message.starts_with("failed to parse the package version: "));
  auto bad_url = desktop::make_app_context({.dev_url = "localhost:1420"});
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().message.starts_with("failed to parse the development address: "));
}

TEST(BridgeScriptTest, CarriesTheKeyOfThisLaunch) {
  // A 32-character key and one local origin; the checks below require every placeholder to have
  // been substituted and the key to appear as a quoted string.
  const std::string s = platform::gtk::bridge_script("0123456789abcdef0123456789abcdef", {"http://localhost:1420"});
  EXPECT_NE(s.find("\"0123456789abcdef0123456789abcdef\""), std::string::npos);
  EXPECT_EQ(s.find("@KEY@"), std::string::npos);
  EXPECT_EQ(s.find("@DELIVER@"), std::string::npos);
  EXPECT_EQ(s.find("@LOCAL@"), std::string::npos);
  // The origin test comes before the key is so much as assigned.
  const auto guard = s.find("if (!(location.origin===\"http://localhost:1420\")) return;");
  ASSERT_NE(guard, std::string::npos);
  // Compares first occurrences in the text: a page of another origin returns before any key is in
  // scope.
  EXPECT_LT(guard, s.find("var key"));
}

TEST(BridgeScriptTest, OriginGuardComparesWholeOrigins) {
  // Origins are compared whole with ===, joined by ||, so a prefix cannot match; an empty list
  // gives "false", letting no page through.
  EXPECT_EQ(platform::gtk::local_origin_guard({"http://localhost:1420", "app://x"}),
            "location.origin===\"http://localhost:1420\"||location.origin===\"app://x\"");
  EXPECT_EQ(platform::gtk::local_origin_guard({}), "false");
  // delivery_prefix wraps deliveries in the same guard.
  EXPECT_TRUE(platform::gtk::delivery_prefix({"http://localhost:1420"})
                  .starts_with("if(location.origin===\"http://localhost:1420\")"));
}

// The information property list, read back out of the built executable's ELF section.
TEST(InfoPlistTest, ExecutableCarriesItsThreeKeys) {
  // VANTOREL_APP is the built executable's path, handed to the test as a macro.
  ASSERT_TRUE(std::filesystem::is_regular_file(VANTOREL_APP));
  const std::string bin = testing::read_file(VANTOREL_APP);
  // The file must at least hold an ELF64 header before it is copied out.
  ASSERT_GE(bin.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  // Copies into a local struct rather than casting, since the string's bytes carry no alignment
  // for the header type.
  std::memcpy(&eh, bin.data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  // The i-th section header sits at e_shoff plus i times e_shentsize.
  auto section = [&](int i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, bin.data() + eh.e_shoff + static_cast<std::size_t>(i) * eh.e_shentsize, sizeof sh);
    return sh;
  };
  // Section names are offsets into the section whose index e_shstrndx gives.
  const Elf64_Shdr names = section(eh.e_shstrndx);
  std::string plist;
  // Each section is checked; if several carried the name, the last would win.
  for (int i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (std::string(bin.data() + names.sh_offset + sh.sh_name) == "__info_plist")
      plist.assign(bin.data() + sh.sh_offset, sh.sh_size);
  }
  // A missing section fails here; the trailing NUL padding is then stripped so the text ends where
  // the XML does.
  ASSERT_FALSE(plist.empty()) << "no __info_plist section";
  while (!plist.empty() && plist.back() == '\0') plist.pop_back();
  EXPECT_TRUE(plist.starts_with("<?xml"));
  for (const char* kv : {"<key>CFBundleName</key>\n\t<string>Vantorel</string>",
                         "<key>CFBundleShortVersionString</key>\n\t<string>1.0.0</string>",
                         "<key>CFBundleVersion</key>\n\t<string>1.0.0</string>"})
    EXPECT_NE(plist.find(kv), std::string::npos) << kv;
  // Counts every "<key>", so a fourth key fails the test even when the three expected ones are
  // present.
  std::size_t keys = 0;
  for (auto at = plist.find("<key>"); at != std::string::npos; at = plist.find("<key>", at + 1)) ++keys;
  EXPECT_EQ(keys, 3u);
}

}  // namespace
}  // namespace vantorel
