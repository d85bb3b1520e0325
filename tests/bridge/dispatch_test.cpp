// The dispatcher and the command frame, driven through the headless window
// shell exactly as a page call arrives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "dispatcher.hpp"
#include "headless_app.hpp"
#include "support.hpp"

namespace vantorel::desktop {
namespace {

using namespace std::chrono_literals;
using bridge_test::LogCapture;

// The page's side of the command table: argument keys and kinds, in order.
enum class K { str, opt, u16, arr, any };
// One entry per command, in the order the dispatcher must list them, each with its argument keys
// in decoding order. K::any takes every value, and K::opt also takes null or absence.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, K>>>>& page_table() {
  static const std::vector<std::pair<std::string, std::vector<std::pair<std::string, K>>>> t = {
      {"ssh_connect", {{"sessionId", K::str}, {"config", K::any}}},
      {"sftp_connect", {{"sessionId", K::str}, {"config", K::any}}},
      {"ssh_open_shell", {{"sessionId", K::str}, {"cols", K::u16}, {"rows", K::u16}}},
      {"ssh_write", {{"sessionId", K::str}, {"data", K::str}}},
      {"ssh_resize", {{"sessionId", K::str}, {"cols", K::u16}, {"rows", K::u16}}},
      {"ssh_close_shell", {{"sessionId", K::str}}},
      {"ssh_disconnect_all", {}},
      {"ssh_execute_command", {{"sessionId", K::str}, {"command", K::str}}},
      {"sftp_list", {{"sessionId", K::str}, {"path", K::str}}},
      {"sftp_upload", {{"sessionId", K::str}, {"localPath", K::str}, {"remotePath", K::str}}},
      {"sftp_download", {{"sessionId", K::str}, {"remotePath", K::str}, {"localPath", K::str}}},
      {"sftp_rename", {{"sessionId", K::str}, {"oldPath", K::str}, {"newPath", K::str}}},
      {"sftp_delete_file", {{"sessionId", K::str}, {"path", K::str}}},
      {"sftp_delete_directory", {{"sessionId", K::str}, {"path", K::str}}},
      {"sftp_create_directory", {{"sessionId", K::str}, {"path", K::str}}},
      {"check_ssh_installation", {}},
      {"check_ssh_keys", {}},
      {"generate_ssh_key", {{"keyType", K::str}, {"email", K::opt}}},
      {"ai_chat_request",
       {{"provider", K::str}, {"key", K::str}, {"model", K::str}, {"messages", K::arr}, {"baseUrl", K::opt}}},
      {"ai_list_models", {{"provider", K::str}, {"key", K::str}, {"baseUrl", K::opt}}},
      {"ai_test_chat", {{"provider", K::str}, {"key", K::str}, {"model", K::str}, {"baseUrl", K::opt}}},
      {"export_data_to_file", {{"path", K::str}, {"data", K::str}}},
      {"read_data_from_file", {{"path", K::str}}},
      {"open_external_link", {{"url", K::str}}},
  };
  return t;
}

// A value each kind accepts, used to fill the keys before the one under test. Null serves for both
// opt and any.
json valid_value(K k) {
  switch (k) {
    case K::str: return "x";
    case K::opt: return nullptr;
    case K::u16: return 80;
    case K::arr: return json::array();
    case K::any: return nullptr;
  }
  return {};
}

// Values of every JSON type the kind refuses.
std::vector<json> wrong_values(K k) {
  // A sample of each JSON type: -1 and 70000 are integers outside the u16 range and 80.5 has a
  // fraction. K::any refuses none of them, so any-typed keys are only tested as missing.
  const std::vector<json> all = {nullptr, true, 5, -1, 80.5, 70000, "80", json::array(), json::object()};
  std::vector<json> out;
  for (const auto& v : all) {
    bool ok = false;
    switch (k) {
      case K::str: ok = v.is_string(); break;
      case K::opt: ok = v.is_string() || v.is_null(); break;
      // Mirrors the u16 rule: 5 passes, while -1, 70000 and 80.5 are refused.
      case K::u16: ok = v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535; break;
      case K::arr: ok = v.is_array(); break;
      case K::any: ok = true; break;
    }
    if (!ok) out.push_back(v);
  }
  return out;
}

// True only for a failed call whose error begins with the argument frame naming this command and
// key.
bool is_argument_error(const Result<json>& r, const std::string& command, const std::string& key) {
  return !r && r.error().starts_with("invalid args `" + key + "` for command `" + command + "`: ");
}

class Dispatch : public ::testing::Test {
 protected:
  // HOME points at a per-process temporary directory for the whole suite. The static initializer
  // creates the directory once, and setenv overwrites any existing value.
  static void SetUpTestSuite() {
    // Commands that run their bodies here must not touch the real home.
    static const std::string home = [] {
      auto dir = std::filesystem::temp_directory_path() / ("bridge-home-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir);
      return dir.string();
    }();
    ::setenv("HOME", home.c_str(), 1);
  }
  HeadlessApp app;
};

// command_names must list the same names in the same order as page_table.
TEST_F(Dispatch, KnowsExactlyTheTwentyFourNames) {
  std::vector<std::string> want;
  for (const auto& [name, keys] : page_table()) want.push_back(name);
  std::vector<std::string> have(command_names().begin(), command_names().end());
  EXPECT_EQ(have, want);
}

// Case changes, spaces, prefixes, suffixes and the empty name all miss. The answer is the
// not-found text and nothing is logged.
TEST_F(Dispatch, NamesMatchOnlyExactly) {
  for (std::string name : {"SSH_CONNECT", "Ssh_connect", "ssh_connect ", " ssh_connect", "ssh_conn", "ssh_connectx",
                           "ssh-connect", "", "plugin_ssh_connect"}) {
    LogCapture log;
    EXPECT_EQ(app.call(name, json::object()), Result<json>(fail("Command " + name + " not found")));
    EXPECT_EQ(log.text(), "");
  }
}

// For every command and every key: the keys before it valid, this one wrong
// or missing, the later ones wrong too. The error names this key, and the
// body never runs (it would print or answer otherwise).
TEST_F(Dispatch, TheFirstUndecodableKeyEndsTheCallBeforeTheBody) {
  for (const auto& [name, keys] : page_table()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::vector<json> variants = wrong_values(keys[i].second);
      // An optional key may be absent; every other one is refused when missing.
      const bool try_missing = keys[i].second != K::opt;
      if (try_missing) variants.push_back(json());
      for (std::size_t v = 0; v < variants.size(); ++v) {
        // The missing case is the extra last variant, and for it the key is left out instead of
        // set.
        const bool missing = try_missing && v + 1 == variants.size();
        json args = json::object();
        for (std::size_t j = 0; j < i; ++j) args[keys[j].first] = valid_value(keys[j].second);
        if (!missing) args[keys[i].first] = variants[v];
        // An object is wrong for str, opt, u16 and arr, so decoding that went past key i would
        // report a later key instead.
        for (std::size_t j = i + 1; j < keys.size(); ++j) args[keys[j].first] = json::object({{"bad", 1}});
        SCOPED_TRACE(name + " " + args.dump());
        LogCapture log;
        auto r = app.call(name, args, 10s);
        EXPECT_TRUE(is_argument_error(r, name, keys[i].first)) << (r ? r->dump() : r.error());
        // An empty log shows that no body wrote its first line.
        EXPECT_EQ(log.text(), "");
      }
    }
  }
}

// Arguments that are not an object have no members, so the first required key of each command is
// reported missing.
TEST_F(Dispatch, ArgumentsThatAreNotAnObjectCountAsNoArguments) {
  for (const json& args : {json(nullptr), json::array({"s1", {}}), json("sessionId"), json(5)}) {
    SCOPED_TRACE(args.dump());
    EXPECT_TRUE(is_argument_error(app.call("ssh_connect", args), "ssh_connect", "sessionId"));
    EXPECT_TRUE(is_argument_error(app.call("read_data_from_file", args), "read_data_from_file", "path"));
  }
}

// Keys are matched exactly, so session_id does not stand for sessionId. With no keys at all, the
// first key in table order is reported with the missing-key text.
TEST_F(Dispatch, SnakeCaseKeysAreMissingKeys) {
  auto r = app.call("ssh_close_shell", {{"session_id", "s1"}});
  EXPECT_TRUE(is_argument_error(r, "ssh_close_shell", "sessionId"));
  r = app.call("sftp_upload", json::object());
  EXPECT_EQ(r.error(),
            "invalid args `sessionId` for command `sftp_upload`: command sftp_upload missing required key sessionId");
}

// Both calls pass decoding, so any error that comes back comes from the body rejecting the key
// type. A number for email is refused during decoding.
TEST_F(Dispatch, OptionalEmailMayBeAbsentOrNullButNotANumber) {
  for (const json& args :
       {json{{"keyType", "no-such-type"}}, json{{"keyType", "no-such-type"}, {"email", nullptr}}}) {
    auto r = app.call("generate_ssh_key", args);
    EXPECT_FALSE(is_argument_error(r, "generate_ssh_key", "email")) << r.error();
    EXPECT_FALSE(is_argument_error(r, "generate_ssh_key", "keyType"));
  }
  EXPECT_TRUE(is_argument_error(app.call("generate_ssh_key", {{"keyType", "ed25519"}, {"email", 5}}),
                                "generate_ssh_key", "email"));
}

// Null passes the any kind. The body then logs its first line and fails on the config, and the
// unknown member is ignored.
TEST_F(Dispatch, ConfigNullPassesDecodingAndFailsInTheBody) {
  LogCapture log;
  json args = {{"sessionId", "s1"}, {"config", nullptr}, {"unknown", {1, 2, 3}}};
  EXPECT_EQ(app.call("ssh_connect", args), Result<json>(fail("Missing host")));
  EXPECT_EQ(log.text(), "[Native] ssh_connect: s1\n");
}

// Builds the app with the dispatcher but without AppState. ssh_connect is refused with the
// state-not-managed text naming the AppState type, while read_data_from_file still decodes its
// arguments and fails on the missing path.
TEST_F(Dispatch, WithoutAppStateSessionCommandsFailAndOthersRun) {
  auto backend = std::make_shared<platform::HeadlessBackend>();
  platform::Builder b;
  b.invoke_handler(&dispatch);
  platform::AppContext ctx;
  ctx.local_origins = {std::string(platform::kHeadlessOrigin)};
  auto built = std::move(b).build(backend, std::move(ctx));
  ASSERT_TRUE(built);
  auto r = backend->invoke("ssh_connect", {{"sessionId", "s1"}, {"config", nullptr}}).get();
  EXPECT_EQ(r, Result<json>(fail(state_not_managed_text("ssh_connect"))));
  EXPECT_NE(r.error().find("vantorel::desktop::AppState"), std::string::npos);
  r = backend->invoke("read_data_from_file", json::object()).get();
  EXPECT_TRUE(is_argument_error(r, "read_data_from_file", "path"));
}

// Each row must get exactly the expected answer with an empty log. Values nested 100000 deep hit
// the depth limit, and a non-UTF-8 session id hits the string check. A wrong path is reported even
// with 64 MiB of data beside it, and a 1 MiB command name is simply not found.
TEST_F(Dispatch, BadInputGetsOneAnswerAndNeverTakesTheProcessDown) {
  // Built in place: copying such a value would itself recurse 100000 deep.
  auto deep_value = [] {
    json v = json::array();
    json* at = &v;
    // Each step appends an empty array inside the last one and moves the pointer into it, so the
    // value grows in place.
    for (int i = 0; i < 100000; ++i) at = &(at->emplace_back(json::array()));
    return v;
  };
  json deep = deep_value();
  // 64 << 20 bytes is 64 MiB.
  std::string huge(64 << 20, 'a');
  struct Row {
    std::string command;
    json args;
    Result<json> want;
  };
  std::vector<Row> rows;
  // A second deep value is built rather than copying the first one, for the reason given above.
  json deep_messages = deep_value();
  rows.push_back({"ssh_connect",
                  {{"sessionId", "s"}, {"config", std::move(deep)}},
                  fail("invalid args `config` for command `ssh_connect`: recursion limit exceeded (more than 128 "
                       "levels)")});
  rows.push_back({"ai_chat_request",
                  {{"provider", "custom"}, {"key", "k"}, {"model", "m"}, {"messages", std::move(deep_messages)}},
                  fail("invalid args `messages` for command `ai_chat_request`: recursion limit exceeded (more than "
                       "128 levels)")});
  rows.push_back({"ssh_connect",
                  {{"sessionId", std::string("s\xff")}, {"config", nullptr}},
                  fail("invalid args `sessionId` for command `ssh_connect`: invalid value: a string that is not "
                       "valid UTF-8, expected a string")});
  rows.push_back({"export_data_to_file",
                  {{"path", 5}, {"data", huge}},
                  fail("invalid args `path` for command `export_data_to_file`: invalid type: integer `5`, expected "
                       "a string")});
  rows.push_back(
      {std::string(1 << 20, 'x'), json::object(), fail("Command " + std::string(1 << 20, 'x') + " not found")});
  for (auto& row : rows) {
    LogCapture log;
    // Only the first 40 characters of the command are printed, since one row's name is 1 MiB long.
    EXPECT_EQ(app.call(row.command, std::move(row.args)), row.want) << row.command.substr(0, 40);
    EXPECT_EQ(log.text(), "");
  }
}

// 2000 calls go in through backend().invoke with callbacks, and each fails on its missing
// username. The map counts answers per call index.
TEST_F(Dispatch, ManyCallsInFlightAreEachAnsweredOnce) {
  constexpr int kCalls = 2000;
  std::mutex m;
  std::map<int, int> answers;
  std::atomic<int> done{0};
  for (int i = 0; i < kCalls; ++i)
    app.backend().invoke("ssh_connect", {{"sessionId", std::to_string(i)}, {"config", {{"host", "h"}}}},
                         [&, i](Result<json> r) {
                           EXPECT_EQ(r, Result<json>(fail("Missing username")));
                           std::lock_guard lk(m);
                           answers[i]++;
                           done++;
                         });
  // Waits at most 3000 rounds of 10 ms, about 30 seconds, for all the answers.
  for (int waited = 0; done.load() < kCalls && waited < 3000; ++waited) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // a second answer would show up here
  std::lock_guard lk(m);
  // Every index must appear, and each count must be 1.
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (const auto& [i, n] : answers) EXPECT_EQ(n, 1) << i;
}

// A server that accepts and then says nothing keeps the first call open while
// the second one is answered.
TEST_F(Dispatch, ALaterCallMayBeAnsweredFirst) {
  // A listener that accepts and then stays silent keeps the slow call's connect waiting.
  bridge_test::SilentServer silent;
  const int port = silent.port();

  std::mutex m;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard lk(m);
    order.push_back(std::move(what));
  };
  // The slow call is sent first and records itself only when its answer arrives.
  app.backend().invoke(
      "ssh_connect", {{"sessionId", "slow"}, {"config", {{"host", "127.0.0.1"}, {"port", port}, {"username", "u"}}}},
      [&](Result<json>) { record("slow"); });
  // With config null this call fails in the body at once with Missing host, so it finishes while
  // the slow one still waits.
  auto fast = app.call_async("ssh_connect", {{"sessionId", "fast"}, {"config", nullptr}});
  ASSERT_EQ(fast.wait_for(10s), std::future_status::ready);
  record("fast");
  silent.stop();  // lets the slow call fail
  // Polls for up to 1000 rounds of 10 ms until both answers are recorded.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(m);
      if (order.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(m);
  // The recorded order shows the later call was not held behind the earlier one.
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

}  // namespace
}  // namespace vantorel::desktop
