// The three AI commands as the page calls them, through the headless
// application's dispatcher, against the provider emulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>

#include "base/log.hpp"
#include "fixtures/log_capture.hpp"
#include "headless_app.hpp"
#include "provider_emulator.hpp"

namespace vantorel::desktop {
namespace {

namespace fx = vantorel::testing;

// Fixture shared by every test: a fresh provider emulator, headless application and log capture
// per test, with the dispatcher's diagnostic lines collected by log_ so tests can compare them
// exactly.
class AiCommands : public ::testing::Test {
 protected:
  // Runs before each test so that proxy variables left in the environment play no part in how
  // requests reach the emulator.
  void SetUp() override { fx::clear_proxy_env(); }

  // Every diagnostic line written so far.
  std::vector<std::string> lines() const { return log_.lines(); }

  // Adds the Custom provider arguments to the given ones; baseUrl ends in "/v1/", and the chat
  // test expects target "/v1/chat/completions", so the path is joined without a doubled slash.
  json custom(json args) {
    args["provider"] = "Custom";
    args["key"] = "sk-secret-123";
    args["baseUrl"] = emu_.base_url() + "/v1/";
    return args;
  }

  fx::ProviderEmulator emu_;
  HeadlessApp app_;
  fx::LogCapture log_;
};

// An empty model is sent as "default-model", only the first choice's text comes back, and the line
// shows the model as passed (empty) with the message count, here 2.
TEST_F(AiCommands, ChatRequestAnswersTheReplyText) {
  emu_.reply_with(fx::Reply{.body = fx::openai_completion({"the answer", "ignored"})});
  const json messages = json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"Hi"}])");
  auto r = app_.call("ai_chat_request", custom({{"model", ""}, {"messages", messages}}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json("the answer"));

  const auto req = emu_.requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  // Members of each message appear in key order (content before role) and temperature is always
  // 0.7.
  EXPECT_EQ(req.body, R"({"model":"default-model","messages":[{"content":"be brief","role":"system"},)"
                      R"({"content":"Hi","role":"user"}],"temperature":0.7})");
  EXPECT_EQ(lines(), std::vector<std::string>{"[Native] ai_chat_request: Custom model= (2 messages)"});
}

// A lone surrogate fails decoding only when it sits in a member the command reads: an extra
// top-level "z" or an unused nested key still yields "Hi", while one inside content fails the
// call.
TEST_F(AiCommands, LoneSurrogatesOnlyFailTheMembersThatAreRead) {
  const json messages = json::parse(R"([{"role":"user","content":"Hi"}])");
  struct Row {
    const char* body;
    Result<json> want;
  };
  const Row rows[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"Hi"}}],"z":"\ud800"})", json("Hi")},
      {R"({"choices":[{"message":{"role":"assistant","content":"Hi","x":{"\udc00":1}}}]})", json("Hi")},
      {R"({"choices":[{"message":{"role":"assistant","content":"a\ud800"}}]})", fail("error decoding response body")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    emu_.reply_with(fx::Reply{.body = row.body});
    auto r = app_.call("ai_chat_request", custom({{"model", "m"}, {"messages", messages}}));
    EXPECT_EQ(r, row.want);
  }
}

// Validation errors come back as the exact text below; provider matching ignores case ("custom")
// but not surrounding spaces ("openai ").
TEST_F(AiCommands, ChatRequestFailuresReachThePageUnchanged) {
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"provider", "custom"}, {"key", "k"}, {"model", "m"}, {"messages", json::array()}},
       "Custom provider requires a Base URL"},
      {{{"provider", "custom"}, {"key", "k"}, {"model", "m"}, {"messages", json::array()}, {"baseUrl", nullptr}},
       "Custom provider requires a Base URL"},
      {{{"provider", "custom"}, {"key", "k"}, {"model", "m"}, {"messages", json::array()}, {"baseUrl", ""}},
       "Invalid URL: Bad scheme"},
      {{{"provider", "openai "}, {"key", "k"}, {"model", "m"}, {"messages", json::array()}},
       "Unsupported provider: openai "},
  };
  for (const auto& c : cases) {
    auto r = app_.call("ai_chat_request", c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  // None of these cases sends a request, yet each one writes exactly one line, so the line is
  // written before the provider and URL checks.
  EXPECT_EQ(emu_.request_count(), 0u);
  EXPECT_EQ(lines().size(), std::size(cases));

  // An HTTP 401 surfaces as "API Error: " followed by the response body verbatim.
  emu_.reply_with(fx::openai_error(401));
  auto refused = app_.call("ai_chat_request", custom({{"model", "m"}, {"messages", json::array()}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "API Error: " + fx::openai_error(401).body);
  EXPECT_EQ(emu_.requests().at(0).body, R"({"model":"m","messages":[],"temperature":0.7})");
  EXPECT_EQ(lines().back(), "[Native] ai_chat_request: Custom model=m (0 messages)");
}

// A bad argument ends the call before the line and before any request.
TEST_F(AiCommands, ArgumentErrorsComeFirst) {
  // command is the dispatcher name and key the argument whose type or presence is wrong; key must
  // appear in backticks in the error.
  struct Case {
    const char* command;
    json args;
    std::string key;
  } cases[] = {
      {"ai_chat_request", {{"provider", "custom"}, {"model", "m"}, {"messages", json::array()}}, "key"},
      {"ai_chat_request",
       {{"provider", "custom"}, {"key", "k"}, {"model", "m"}, {"messages", json::object()}},
       "messages"},
      {"ai_chat_request", {{"provider", "custom"}, {"key", "k"}, {"messages", json::array()}}, "model"},
      {"ai_chat_request",
       {{"provider", "custom"}, {"key", "k"}, {"model", "m"}, {"messages", json::array()}, {"baseUrl", 5}},
       "baseUrl"},
      {"ai_list_models", {{"provider", "anthropic"}}, "key"},
      {"ai_list_models", {{"provider", 1}, {"key", "k"}}, "provider"},
      {"ai_test_chat", {{"provider", "custom"}, {"key", "k"}, {"base_url", "x"}}, "model"},
  };
  for (const auto& c : cases) {
    auto r = app_.call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
    // Both the argument name and the command name must be present in the error text.
    EXPECT_NE(r.error().find("`" + c.key + "`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.command), std::string::npos) << r.error();
  }
  // No line and no request at all, unlike the validation failures in the previous test.
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(emu_.request_count(), 0u);
}

TEST_F(AiCommands, ListModels) {
  // Provider names match case-insensitively and an empty key is accepted here, because this
  // provider's list is fixed and needs no request.
  auto fixed = app_.call("ai_list_models", {{"provider", "ANTHROPIC"}, {"key", ""}});
  ASSERT_TRUE(fixed.has_value()) << fixed.error();
  EXPECT_EQ(*fixed,
            json::parse(R"(["claude-sonnet-4-20250514","claude-3-7-sonnet-20250219",)"
                        R"("claude-3-5-sonnet-20241022","claude-3-5-haiku-20241022","claude-3-opus-20240229"])"));
  EXPECT_EQ(emu_.request_count(), 0u);

  emu_.reply_with(fx::Reply{.body = fx::model_list({"m2", "m1"})});
  auto listed = app_.call("ai_list_models", custom(json::object()));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The emulator's model order (m2 before m1) is kept, not sorted.
  EXPECT_EQ(*listed, json::parse(R"(["m2","m1"])"));
  EXPECT_EQ(emu_.requests().at(0).target, "/v1/models");

  emu_.reply_with(fx::openai_error(404));
  auto missing = app_.call("ai_list_models", custom(json::object()));
  ASSERT_FALSE(missing.has_value());
  // List errors use a status-line format, unlike the "API Error: " prefix that chat failures
  // carry.
  EXPECT_EQ(missing.error(), "OpenAI API Error: 404 Not Found");

  EXPECT_EQ(lines(),
            (std::vector<std::string>{"[Native] ai_list_models: ANTHROPIC", "[Native] ai_list_models: Custom",
                                      "[Native] ai_list_models: Custom"}));
}

TEST_F(AiCommands, TestChatSendsTheGreetingAndDropsTheReply) {
  // With no reply set, the emulator's default reply is used and counts as success.
  auto r = app_.call("ai_test_chat", custom({{"model", "llama3"}}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json({{"success", true}}));
  EXPECT_EQ(emu_.requests().at(0).body,
            R"({"model":"llama3","messages":[{"content":"Hello","role":"user"}],"temperature":0.7})");

  // A reply with an empty choices array is an error, not an empty success.
  emu_.reply_with(fx::Reply{.body = R"({"id":"x","object":"chat.completion","choices":[]})"});
  auto empty = app_.call("ai_test_chat", custom({{"model", "llama3"}}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "No choices returned");
  EXPECT_TRUE(lines().empty()) << "ai_test_chat writes no line";
}

// Neither the key value nor any message content may appear in a diagnostic line, checked across
// both logging commands.
TEST_F(AiCommands, KeyNeverInALine) {
  ASSERT_TRUE(app_.call(
      "ai_chat_request",
      custom({{"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "top secret"}}})}})));
  ASSERT_TRUE(app_.call("ai_list_models", custom(json::object())));
  for (const auto& line : lines()) {
    EXPECT_EQ(line.find("sk-secret-123"), std::string::npos) << line;
    EXPECT_EQ(line.find("top secret"), std::string::npos) << line;
  }
}

// A second chat call does not wait for a first one that is still pending.
TEST_F(AiCommands, CallsDoNotWaitForEachOther) {
  // Holds the slow request's handler until the fast call has returned; if the fast call waited on
  // the slow one, it would only end at its 20-second timeout.
  std::latch second_done(1);
  emu_.set_handler([&](const fx::RecordedRequest& r) {
    if (r.target.starts_with("/slow")) second_done.wait();
    return fx::ProviderEmulator::default_reply(r);
  });
  json slow_args = custom({{"model", "m"}, {"messages", json::array()}});
  // Only this call's base URL starts with "/slow", so only its request blocks in the handler.
  slow_args["baseUrl"] = emu_.base_url() + "/slow";
  auto slow = app_.call_async("ai_chat_request", slow_args);
  while (emu_.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto fast =
      app_.call("ai_chat_request", custom({{"model", "m"}, {"messages", json::array()}}), std::chrono::seconds(20));
  // Releasing the latch before checking the results lets the slow call complete even when the fast
  // one failed.
  second_done.count_down();
  EXPECT_TRUE(fast.has_value()) << fast.error();
  // Waits for the slow call, which must also succeed once the handler is released.
  auto first = slow.get();
  EXPECT_TRUE(first.has_value()) << first.error();
}

}  // namespace
}  // namespace vantorel::desktop
