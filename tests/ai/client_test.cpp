/*
 * Tests the AI client end to end against a local provider emulator. Each case builds a task with
 * chat_request or list_models, runs it on a two-thread Runtime, then checks the result or error
 * text and the exact requests the emulator recorded. Parameterised suites cover request shape per
 * provider, reply decoding, error bodies, inputs refused before sending, transport failures,
 * redirects and where the key may go, body size bounds, proxies from the environment and
 * concurrency. The fixture points every built-in endpoint at one emulator, so the provider name
 * only changes paths, headers and body.
 */
#include "ai/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <latch>

#include "ai/http_client.hpp"
#include "fixtures/test_support.hpp"
#include "provider_emulator.hpp"

namespace {
using namespace vantorel;
using namespace vantorel::ai;
namespace fx = vantorel::testing;
using fx::ProviderEmulator;
using fx::RecordedRequest;
using fx::Reply;
using std::chrono::milliseconds;

// The default conversation: one user message. Its serialised form, with keys in alphabetical
// order, is kHelloJson.
const ChatMessages kHello{json{{"role", "user"}, {"content", "Hi"}}};

// A port nothing listens on: bound, then closed again.
int closed_port() {
  // The emulator is destroyed on return, so the port it was given has nothing listening on it
  // afterwards.
  ProviderEmulator probe;
  return probe.port();
}

class AiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables of the environment would send test traffic elsewhere; ProxyFromEnvironment
    // sets one on purpose after this.
    fx::clear_proxy_env();
    // The three built-in endpoints all lead to the emulator; cases that need another target
    // overwrite a single member afterwards.
    settings.endpoints = {emu.base_url(), emu.base_url(), emu.base_url()};
  }

  Result<std::string> chat(const std::string& provider, const std::string& key = "sk-test",
                           const std::string& model = "", ChatMessages messages = kHello,
                           std::optional<std::string> base = std::nullopt) {
    // A nullopt base means no base URL is passed at all, which differs from passing an empty
    // string (see the custom_empty_base case).
    return fx::run(rt, chat_request(provider, key, model, std::move(messages), std::move(base), settings));
  }
  Result<std::vector<std::string>> models(const std::string& provider, const std::string& key = "sk-test",
                                          std::optional<std::string> base = std::nullopt) {
    return fx::run(rt, list_models(provider, key, std::move(base), settings));
  }
  RecordedRequest only_request() {
    auto all = emu.requests();
    // EXPECT rather than ASSERT, so the helper still returns; an empty record then makes the
    // caller's comparisons fail instead of reading past an empty vector.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
  }

  // Two worker threads for the requests of the fixture's tests.
  Runtime rt{2};
  ProviderEmulator emu;
  ClientSettings settings;
};

struct ShapeCase {
  const char* name;
  std::string provider;
  std::string key;
  std::string model;
  // Prefixed with the emulator's address to form the base URL. For the openai and anthropic cases
  // it is given but ignored, as their targets show.
  std::optional<std::string> base_path;  // appended to the emulator's address
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // besides host, accept, content-length
  std::string body;
};

class ChatRequestShape : public AiClient, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ChatRequestShape, MethodTargetHeadersAndBody) {
  const auto& c = GetParam();
  // nullopt passes no base at all, so the provider's configured endpoint is used.
  auto base = c.base_path ? std::optional(emu.base_url() + *c.base_path) : std::nullopt;
  auto reply = chat(c.provider, c.key, c.model, kHello, base);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "Hello! How can I help you today?");

  const auto req = only_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, c.target);
  // The header names are compared as a sorted list of the three always present plus the case's
  // own, so any header the client adds beyond these fails the test.
  std::vector<std::string> names{"accept", "content-length", "host"};
  for (const auto& [k, v] : c.headers) {
    names.push_back(k);
    EXPECT_EQ(req.header(k), v) << k;
  }
  std::ranges::sort(names);
  EXPECT_EQ(req.header_names(), names) << "no user agent, no expect, nothing else";
  EXPECT_EQ(req.header("accept"), "*/*");
  // content-length must match the body that actually arrived, byte for byte.
  EXPECT_EQ(req.header("content-length"), std::to_string(req.body.size()));
  EXPECT_EQ(req.body, c.body);
}

// json objects serialise with their keys sorted, so "content" comes before "role".
const std::string kHelloJson = R"([{"content":"Hi","role":"user"}])";
const std::vector<std::pair<std::string, std::string>> kBearer{{"authorization", "Bearer sk-test"},
                                                               {"content-type", "application/json"}};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Providers, ChatRequestShape,
    ::testing::Values(
        ShapeCase{"openai_default_model", "openai", "sk-test", "", "/ignored", "/v1/chat/completions", kBearer,
                  R"({"model":"gpt-4o","messages":)" + kHelloJson + R"(,"temperature":0.7})"},
        ShapeCase{"openai_mixed_case", "OpenAI", "sk-test", "gpt-4o-mini", std::nullopt, "/v1/chat/completions", kBearer,
                  R"({"model":"gpt-4o-mini","messages":)" + kHelloJson + R"(,"temperature":0.7})"},
        ShapeCase{"gemini_default_model", "GEMINI", "sk-test", "", std::nullopt, "/v1beta/openai/chat/completions",
                  kBearer, R"({"model":"gemini-1.5-flash","messages":)" + kHelloJson + R"(,"temperature":0.7})"},
        ShapeCase{"custom_trailing_slashes", "custom", "sk-test", "", "/api/v1///", "/api/v1/chat/completions", kBearer,
                  R"({"model":"default-model","messages":)" + kHelloJson + R"(,"temperature":0.7})"},
        ShapeCase{"custom_path_given_twice", "Custom", "sk-test", "llama", "/v1/chat/completions/",
                  "/v1/chat/completions/chat/completions", kBearer,
                  R"({"model":"llama","messages":)" + kHelloJson + R"(,"temperature":0.7})"},
        ShapeCase{"model_of_one_blank", "openai", "sk-test", " ", std::nullopt, "/v1/chat/completions", kBearer,
                  R"({"model":" ","messages":)" + kHelloJson + R"(,"temperature":0.7})"},
        ShapeCase{"empty_key_still_bearer", "openai", "", "", std::nullopt, "/v1/chat/completions",
                  {{"authorization", "Bearer "}, {"content-type", "application/json"}},
                  R"({"model":"gpt-4o","messages":)" + kHelloJson + R"(,"temperature":0.7})"},
        ShapeCase{"key_with_tab", "openai", "a\tb", "", std::nullopt, "/v1/chat/completions",
                  {{"authorization", "Bearer a\tb"}, {"content-type", "application/json"}},
                  R"({"model":"gpt-4o","messages":)" + kHelloJson + R"(,"temperature":0.7})"},
        ShapeCase{"anthropic", "ANTHROPIC", "sk-ant", "", "/ignored", "/v1/messages",
                  {{"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
                  R"({"model":"claude-3-opus-20240229","messages":)" + kHelloJson + R"(,"max_tokens":4096})"},
        ShapeCase{"anthropic_empty_key", "anthropic", "", "claude-3-5-haiku-20241022", std::nullopt, "/v1/messages",
                  {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
                  R"({"model":"claude-3-5-haiku-20241022","messages":)" + kHelloJson + R"(,"max_tokens":4096})"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(AiClient, EmptyMessagesAndEveryJsonTypeAreSentAsGiven) {
  // An empty message list is still sent, as "messages":[].
  ASSERT_TRUE(chat("openai", "k", "m", {}).has_value());
  ChatMessages odd;
  // The first text repeats "role"; the parse keeps the last value, so the body shows "assistant".
  // The others are non-object JSON values that are passed through unchanged.
  for (const char* text : {R"({"role":"user","role":"assistant","content":"x"})", "null", "7", "\"s\"", "[1,{}]"})
    odd.push_back(json::parse(text));
  ASSERT_TRUE(chat("anthropic", "k", "m", odd).has_value());
  const auto reqs = emu.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // openai bodies end with "temperature":0.7, while anthropic bodies carry "max_tokens":4096
  // instead.
  EXPECT_EQ(reqs[0].body, R"({"model":"m","messages":[],"temperature":0.7})");
  EXPECT_EQ(reqs[1].body,
            R"({"model":"m","messages":[{"content":"x","role":"assistant"},null,7,"s",[1,{}]],"max_tokens":4096})");
}

// Past 1 MiB curl would add "Expect: 100-continue" and wait for the server.
TEST_F(AiClient, LargeRequestBodyCarriesNoExtraHeaders) {
  // 3 MiB of 'q', well past the 1 MiB point named above.
  const std::string text(3u << 20, 'q');
  ASSERT_TRUE(chat("openai", "k", "m", {json{{"role", "user"}, {"content", text}}}).has_value());
  const auto req = only_request();
  EXPECT_EQ(req.header_names(),
            (std::vector<std::string>{"accept", "authorization", "content-length", "content-type", "host"}));
  EXPECT_EQ(req.body, R"({"model":"m","messages":[{"content":")" + text + R"(","role":"user"}],"temperature":0.7})");
}

struct OutcomeCase {
  const char* name;
  std::string provider;
  Reply reply;
  // When set, a reply text is expected; when nullopt, the error below must match exactly.
  std::optional<std::string> value;  // the reply text, or
  std::string error;                 // the failure text
};

class ChatOutcome : public AiClient, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ChatOutcome, ReplyOrError) {
  const auto& c = GetParam();
  // The case's reply answers every request of this test.
  emu.reply_with(c.reply);
  auto r = chat(c.provider, "sk-secret-key");
  if (c.value) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, *c.value);
  } else {
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error(), c.error);
  }
  // A failed decode or an empty result is never retried.
  EXPECT_EQ(emu.request_count(), 1u) << "one request, never repeated";
}

// A 200 reply with the given body and content type.
Reply ok(std::string body, std::string type = "application/json") {
  return Reply{.status = 200, .content_type = std::move(type), .body = std::move(body)};
}

// One text for every body of the wrong shape: content null, a block without text, the other
// provider's format, non-JSON, invalid UTF-8 and a second document after the first.
const std::string kDecode = "error decoding response body";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChatOutcome,
    ::testing::Values(
        OutcomeCase{"first_of_two_choices", "openai", ok(fx::openai_completion({"one", "two"})), "one", ""},
        OutcomeCase{"empty_content_is_a_reply", "gemini", ok(fx::openai_completion({""})), "", ""},
        OutcomeCase{"no_choices", "openai", ok(R"({"id":"x","choices":[]})"), std::nullopt, "No choices returned"},
        OutcomeCase{"content_null", "gemini", ok(R"({"choices":[{"message":{"role":"assistant","content":null}}]})"), std::nullopt, kDecode},
        OutcomeCase{"first_of_two_blocks", "anthropic", ok(fx::anthropic_message({"first", "second"})), "first", ""},
        OutcomeCase{"no_content", "anthropic", ok(R"({"content":[],"stop_reason":"end_turn"})"), std::nullopt,
                    "No content returned from Anthropic"},
        OutcomeCase{"block_without_text", "anthropic", ok(R"({"content":[{"type":"text","text":"a"},{"type":"image"}]})"),
                    std::nullopt, kDecode},
        OutcomeCase{"openai_shape_to_anthropic", "anthropic", ok(fx::openai_completion({"x"})), std::nullopt, kDecode},
        OutcomeCase{"not_json", "openai", ok("<html>hello</html>", "text/html"), std::nullopt, kDecode},
        OutcomeCase{"not_utf8", "openai", ok("{\"choices\":[{\"message\":{\"role\":\"a\",\"content\":\"\xFF\"}}]}"),
                    std::nullopt, kDecode},
        OutcomeCase{"second_document", "openai",
                    ok(fx::openai_completion({"x"}) + "\n" + fx::openai_completion({"y"})), std::nullopt, kDecode},
        OutcomeCase{"status_201_is_success", "openai", Reply{.status = 201, .body = fx::openai_completion({"c"})}, "c", ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The error body reaches the page exactly as received, status not included.
class ChatErrorStatus : public AiClient, public ::testing::WithParamInterface<int> {};

TEST_P(ChatErrorStatus, BodyVerbatim) {
  // Each status runs through three providers in turn; reply_with replaces the emulator's reply for
  // each round.
  const int status = GetParam();
  for (const auto& [provider, reply, prefix] :
       {std::tuple{"openai", fx::openai_error(status), "API Error: "},
        std::tuple{"gemini", fx::gemini_error(status), "API Error: "},
        std::tuple{"anthropic", fx::anthropic_error(status), "Anthropic API Error: "}}) {
    emu.reply_with(reply);
    auto r = chat(provider);
    ASSERT_FALSE(r.has_value()) << provider;
    // The error is the provider's prefix followed by the raw body, with no status code in it.
    EXPECT_EQ(r.error(), prefix + reply.body) << provider;
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, ChatErrorStatus, ::testing::Values(400, 401, 404, 429, 500));

TEST_F(AiClient, ErrorBodyDecodedByDeclaredCharset) {
  struct Case {
    std::string type, body, text;
  } cases[] = {
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\u00e9"},
      {"text/plain; charset=\"utf-16le\"", std::string("o\0k\0", 4), "ok"},
      {"text/plain", "bad \xC3\x28 byte", "bad \uFFFD( byte"},
      {"text/plain; charset=no-such-charset", "x\xFFy", "x\uFFFDy"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // A 502 status, so each body is read as an error body.
    emu.reply_with(Reply{.status = 502, .content_type = c.type, .body = c.body});
    auto r = chat("openai");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "API Error: " + c.text) << c.type;
  }
}

struct RefusedCase {
  const char* name;
  std::string provider;
  std::string key;
  std::optional<std::string> base;
  std::string error;
  // Used where the rest of the text is detail from the URL parser that the test does not pin down.
  bool prefix = false;  // error is only the start of the text
};

// Refused before anything is sent, and the key is never part of the text.
class Refused : public AiClient, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, NothingSent) {
  const auto& c = GetParam();
  for (bool listing : {false, true}) {
    // The anthropic model list is built in and sends nothing (see AnthropicModelsNeedNoRequest),
    // so the control-character key case applies only to chat.
    if (listing && c.error == "Invalid header value") continue;  // Anthropic's list needs no request
    std::string error;
    if (listing) {
      auto r = models(c.provider, c.key, c.base);
      ASSERT_FALSE(r.has_value());
      error = r.error();
    } else {
      auto r = chat(c.provider, c.key, "", kHello, c.base);
      ASSERT_FALSE(r.has_value());
      error = r.error();
    }
    if (c.prefix)
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    else
      EXPECT_EQ(error, c.error);
    // Keys of one or two characters, such as "k", are skipped because such short text may occur in
    // the message by chance.
    if (c.key.size() > 2) {
      EXPECT_EQ(error.find(c.key), std::string::npos);
    }
  }
  // Checked once, after both the chat and the listing attempts, so neither of them reached the
  // emulator.
  EXPECT_EQ(emu.request_count(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Inputs, Refused,
    ::testing::Values(
        RefusedCase{"leading_blank", " openai", "k", std::nullopt, "Unsupported provider:  openai"},
        RefusedCase{"trailing_blank", "anthropic ", "k", std::nullopt, "Unsupported provider: anthropic "},
        RefusedCase{"empty_name", "", "k", std::nullopt, "Unsupported provider: "},
        RefusedCase{"unknown_name", "Mistral", "k", std::nullopt, "Unsupported provider: Mistral"},
        RefusedCase{"custom_without_base", "custom", "k", std::nullopt, "Custom provider requires a Base URL"},
        RefusedCase{"custom_empty_base", "custom", "k", "", "Invalid URL: Bad scheme"},
        RefusedCase{"custom_only_slashes", "custom", "k", "///", "Invalid URL: ", true},
        RefusedCase{"custom_no_url", "custom", "k", "not a url", "Invalid URL: ", true},
        RefusedCase{"custom_no_scheme", "custom", "k", "127.0.0.1:9/v1", "Invalid URL: ", true},
        RefusedCase{"custom_file_scheme", "custom", "k", "file:///etc", "Invalid URL: URL scheme is not allowed"},
        RefusedCase{"custom_no_host", "custom", "k", "http://:80/", "Invalid URL: No host part in the URL"},
        RefusedCase{"newline_in_key", "openai", "sk-abc\nX-Injected: 1", std::nullopt,
                    "Failed to build request: invalid header value"},
        RefusedCase{"carriage_return_in_key", "custom", "sk-abc\r", "http://127.0.0.1:9",
                    "Failed to build request: invalid header value"},
        RefusedCase{"nul_in_key", "gemini", std::string("sk-a\0bc", 7), std::nullopt,
                    "Failed to build request: invalid header value"},
        RefusedCase{"delete_in_key", "openai", "sk-abc\x7f", std::nullopt, "Failed to build request: invalid header value"},
        RefusedCase{"anthropic_control_in_key", "anthropic", "sk-ant\x01xyz", std::nullopt, "Invalid header value"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(AiClient, TransportFailures) {
  // A 300 ms bound against a 5 s stall, so the call must give up long before the reply.
  settings.chat_timeout = milliseconds(300);
  emu.reply_with(Reply{.body = fx::openai_completion({"late"}), .stall = milliseconds(5000)});
  auto stalled = chat("openai");
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().starts_with("error sending request: ")) << stalled.error();
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();

  // As the expected error shows, a reply that is cut short is reported as a failure to read the
  // body, not as a decode error.
  emu.reply_with(Reply{.body = fx::openai_completion({"cut"}), .close_after = 40});
  auto cut = chat("openai");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().starts_with("error reading response body: ")) << cut.error();

  // Content-Length promises 10 bytes but only 5 follow, so the body read fails.
  emu.reply_with(Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"cho"});
  auto short_body = chat("anthropic");
  ASSERT_FALSE(short_body.has_value());
  EXPECT_TRUE(short_body.error().starts_with("error reading response body: ")) << short_body.error();

  // A status line that cannot be parsed counts as a send error, not a read error.
  emu.reply_with(Reply{.raw = "garbage\r\n\r\n"});
  auto garbage = chat("openai");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().starts_with("error sending request: ")) << garbage.error();

  // A refused connection is also reported as a send error.
  settings.endpoints.openai = "http://127.0.0.1:" + std::to_string(closed_port());
  auto refused = chat("openai");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("error sending request: ")) << refused.error();
}

enum class Target { SameHost, OtherAddress, OtherName, OtherPort };

struct RedirectCase {
  const char* name;
  std::string provider;  // "openai" sends a bearer key, "anthropic" an x-api-key
  bool list_models;      // a GET of the model list instead of a chat POST
  int status;
  Target target;
  std::string method;  // of the request the redirect leads to
  bool keeps_body;
  bool keeps_key;
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class Redirects : public AiClient, public ::testing::WithParamInterface<RedirectCase> {};

// The key goes only where the caller sent it: a redirect to another scheme,
// host or port gets the request without it.
TEST_P(Redirects, KeyStaysWithTheFirstOrigin) {
  const auto& c = GetParam();
  const bool anthropic = c.provider == "anthropic";
  std::optional<ProviderEmulator> other;
  // OtherAddress and OtherPort need a second server; OtherName reuses emu, so only the host name
  // differs from the first origin.
  if (c.target == Target::OtherAddress) other.emplace("127.0.0.2");
  if (c.target == Target::OtherPort) other.emplace();
  std::string to = emu.base_url();
  if (other) to = other->base_url();
  if (c.target == Target::OtherName) to = "http://localhost:" + std::to_string(emu.port());

  const Reply answer = ok(c.list_models ? fx::model_list({"gpt-4o"})
                          : anthropic   ? fx::anthropic_message({"moved"})
                                        : fx::openai_completion({"moved"}));
  // Every request not yet under /moved is redirected to `to` + "/moved" + its own target, so the
  // path of the moved request shows the original one.
  emu.set_handler([&](const RecordedRequest& r) {
    if (r.target.starts_with("/moved")) return answer;
    return Reply{.status = c.status, .headers = {{"Location", to + "/moved" + r.target}}};
  });
  // The other emulator answers at once, because only the redirected request reaches it.
  if (other) other->reply_with(answer);

  if (c.list_models) {
    auto r = models(c.provider, "sk-secret");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, std::vector<std::string>{"gpt-4o"});
  } else {
    auto r = chat(c.provider, "sk-secret");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "moved");
  }

  // The original request, carrying the key that the moved one is compared against.
  const auto first = emu.requests().front();
  const auto reqs = other ? other->requests() : emu.requests();
  // For another origin, only the moved request reaches the second server; for the same host, emu
  // records both requests.
  ASSERT_EQ(reqs.size(), other ? 1u : 2u);
  const auto& moved = reqs.back();
  EXPECT_TRUE(moved.target.starts_with("/moved/")) << moved.target;
  EXPECT_EQ(moved.method, c.method);
  // 301, 302 and 303 turn a POST into a GET without a body, while 307 and 308 keep both the method
  // and the body.
  EXPECT_EQ(moved.body, c.keeps_body ? first.body : "");

  std::vector<std::string> names{"accept", "host"};
  // The content headers travel only with a body.
  if (c.keeps_body) names.insert(names.end(), {"content-length", "content-type"});
  // anthropic-version is not a credential, so it survives every hop.
  if (anthropic) names.push_back("anthropic-version");
  const std::string key_header = anthropic ? "x-api-key" : "authorization";
  if (c.keeps_key) {
    names.push_back(key_header);
    EXPECT_EQ(moved.header(key_header), first.header(key_header));
  }
  std::ranges::sort(names);
  EXPECT_EQ(moved.header_names(), names);
  if (!c.keeps_key) {
    // Beyond the header names, no header value may contain the key at all.
    for (const auto& [k, v] : moved.headers) EXPECT_EQ(v.find("sk-secret"), std::string::npos) << k;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AiClient, Redirects,
    ::testing::Values(
        RedirectCase{"openai_307_same_host", "openai", false, 307, Target::SameHost, "POST", true, true},
        RedirectCase{"anthropic_308_same_host", "anthropic", false, 308, Target::SameHost, "POST", true, true},
        RedirectCase{"openai_302_same_host_becomes_get", "openai", false, 302, Target::SameHost, "GET", false, true},
        RedirectCase{"models_301_same_host", "openai", true, 301, Target::SameHost, "GET", false, true},
        RedirectCase{"anthropic_307_other_address", "anthropic", false, 307, Target::OtherAddress, "POST", true, false},
        RedirectCase{"anthropic_303_other_address", "anthropic", false, 303, Target::OtherAddress, "GET", false, false},
        RedirectCase{"openai_308_other_address", "openai", false, 308, Target::OtherAddress, "POST", true, false},
        RedirectCase{"anthropic_307_other_name", "anthropic", false, 307, Target::OtherName, "POST", true, false},
        RedirectCase{"openai_301_other_port", "openai", false, 301, Target::OtherPort, "GET", false, false},
        RedirectCase{"models_302_other_address", "openai", true, 302, Target::OtherAddress, "GET", false, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A hop that returns to the first origin gets the key again; a hop elsewhere
// in between never had it.
TEST_F(AiClient, RedirectBackHomeCarriesTheKeyAgain) {
  ProviderEmulator other("127.0.0.2");
  // Second hop: from the other address back to the first origin, under a new path.
  other.reply_with(Reply{.status = 307, .headers = {{"Location", emu.base_url() + "/home/v1/messages"}}});
  emu.set_handler([&](const RecordedRequest& r) {
    // First hop: the original target is sent away to the other address.
    if (r.target == "/v1/messages")
      return Reply{.status = 307, .headers = {{"Location", other.base_url() + "/away"}}};
    return ProviderEmulator::default_reply(r);
  });
  auto r = chat("anthropic", "sk-secret");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(other.request_count(), 1u);
  // The middle hop is on another origin, so it gets no x-api-key.
  EXPECT_EQ(other.requests()[0].header("x-api-key"), std::nullopt);
  const auto home = emu.requests();
  ASSERT_EQ(home.size(), 2u);
  EXPECT_EQ(home[1].target, "/home/v1/messages");
  // Back at the first origin, the key is attached again.
  EXPECT_EQ(home[1].header("x-api-key"), "sk-secret");
}

TEST_F(AiClient, RedirectLimitsAndRefusals) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  emu.set_handler([](const RecordedRequest& r) {
    if (r.target.starts_with("/hop/")) {
      const int n = std::stoi(r.target.substr(5));
      // A relative Location, resolved against the current URL.
      if (n > 0) return Reply{.status = 302, .headers = {{"Location", "/hop/" + std::to_string(n - 1)}}};
      return ok(fx::model_list({"gpt-4o"}));
    }
    // Redirects to itself on every request, so the chain never ends.
    if (r.target == "/loop/chat/completions") return Reply{.status = 302, .headers = {{"Location", r.target}}};
    if (r.target == "/file/chat/completions")
      return Reply{.status = 307, .headers = {{"Location", "file:///etc/passwd"}}};
    if (r.target == "/ftp/chat/completions")
      return Reply{.status = 308, .headers = {{"Location", "ftp://127.0.0.1/x"}}};
    return ProviderEmulator::default_reply(r);
  });

  // The listing path is appended to the base; the base's own query hides it.
  auto ten = models("custom", "k", emu.base_url() + "/hop/10?");
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(emu.request_count(), 11u);

  // One hop more than the limit: hop 11 down to hop 1 follows ten redirects, and the eleventh is
  // refused.
  auto eleven = models("custom", "k", emu.base_url() + "/hop/11?");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), "error sending request: Maximum (10) redirects followed");

  // The self-redirect ends at the same limit of 10.
  auto loop = chat("custom", "k", "", kHello, emu.base_url() + "/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), "error sending request: Maximum (10) redirects followed");

  for (const char* refused : {"/file", "/ftp"}) {
    const auto before = emu.request_count();
    auto r = chat("custom", "k", "", kHello, emu.base_url() + refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error(), "error sending request: redirect refused: URL scheme is not allowed") << refused;
    // The refusal comes from the Location's scheme, after exactly one request to the emulator, so
    // nothing is fetched from file: or ftp:.
    EXPECT_EQ(emu.request_count(), before + 1) << refused;
  }
}

// The time-out bounds the whole chain, not each hop.
TEST_F(AiClient, TimeOutCoversEveryRedirect) {
  // 600 ms for the whole chain while each hop stalls 250 ms, so only two hops fit; a bound on each
  // hop would let all five through, about 1250 ms in total.
  settings.chat_timeout = milliseconds(600);
  emu.set_handler([](const RecordedRequest& r) {
    const int n = r.target.starts_with("/hop/") ? std::stoi(r.target.substr(5)) : 0;
    // Targets outside /hop/ count as hop 0 and answer at once.
    if (n == 0) return Reply{.body = fx::openai_completion({"late"})};
    return Reply{
        .status = 307, .headers = {{"Location", "/hop/" + std::to_string(n - 1) + "?"}}, .stall = milliseconds(250)};
  });
  auto r = chat("custom", "k", "", kHello, emu.base_url() + "/hop/5?");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("error sending request: ")) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  // Fewer than 5 requests shows the chain stopped before its end.
  EXPECT_LT(emu.request_count(), 5u);
}

TEST_F(AiClient, LargeBodiesReadWholeUpToTheBound) {
  // 10 MiB of content, which must come back whole, below the bound.
  const std::string big(10u << 20, 'x');
  emu.reply_with(ok(fx::openai_completion({big})));
  auto r = chat("openai");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), big.size());
  EXPECT_EQ(*r, big);

  // One byte over 64 MiB fails even with a 200 status.
  emu.reply_with(ok(std::string((64u << 20) + 1, ' ')));
  auto over = chat("openai");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Response body exceeds the limit of 64 MiB");

  // The same bound applies to error bodies, and its message replaces the provider's error prefix.
  emu.reply_with(Reply{.status = 500, .body = std::string((64u << 20) + 1, 'e')});
  auto over_error = chat("anthropic");
  ASSERT_FALSE(over_error.has_value());
  EXPECT_EQ(over_error.error(), "Response body exceeds the limit of 64 MiB");
}

TEST_F(AiClient, ProxyFromEnvironment) {
  // The emulator is made the HTTP proxy, and the no_proxy variables are cleared so that no
  // exemption applies.
  setenv("http_proxy", emu.base_url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // A host under .invalid, which can only be reached through the proxy.
  auto r = chat("custom", "k", "", kHello, "http://provider.invalid/v1");
  // Unset at once so later tests are not affected, before any assertion can return early.
  unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Through a proxy the request target is the absolute URL, not just the path.
  EXPECT_EQ(only_request().target, "http://provider.invalid/v1/chat/completions");
}

// A call waiting on a slow provider holds up no other call.
TEST_F(AiClient, CallsRunIndependently) {
  // The slow request is held in the handler until the fast call has finished.
  std::latch fast_done(1);
  emu.set_handler([&](const RecordedRequest& r) {
    if (r.target.starts_with("/slow")) fast_done.wait();
    return ProviderEmulator::default_reply(r);
  });
  // A runtime of its own with two threads, separate from the fixture's runtime.
  Runtime rt(2);
  // The slow call waits on its own thread, because f.get() blocks until it answers.
  auto slow = std::async(std::launch::async, [&] {
    std::promise<Result<std::string>> p;
    auto f = p.get_future();
    // The coroutine takes the promise by reference; p stays alive because the enclosing lambda is
    // blocked in f.get() until the promise is set.
    rt.spawn([](Task<Result<std::string>> t, std::promise<Result<std::string>>& p) -> Task<void> {
      p.set_value(co_await std::move(t));
    }(chat_request("custom", "k", "", kHello, emu.base_url() + "/slow", settings), p));
    return f.get();
  });
  while (emu.request_count() == 0) std::this_thread::sleep_for(milliseconds(5));
  std::promise<Result<std::string>> p;
  auto f = p.get_future();
  rt.spawn([](Task<Result<std::string>> t, std::promise<Result<std::string>>& p) -> Task<void> {
    p.set_value(co_await std::move(t));
  }(chat_request("openai", "k", "", kHello, std::nullopt, settings), p));
  // If the fast call queued behind the slow one, this would never return, because the slow one
  // waits for the count_down below.
  auto fast = f.get();
  fast_done.count_down();
  EXPECT_TRUE(fast.has_value());
  EXPECT_TRUE(slow.get().has_value());
}

// ---- model lists ----------------------------------------------------------

TEST_F(AiClient, ModelListRequests) {
  struct Case {
    std::string provider;
    std::optional<std::string> base_path;
    std::string target;
  } cases[] = {
      {"openai", "/ignored", "/v1/models"},
      {"Gemini", std::nullopt, "/v1beta/openai/models"},
      {"CUSTOM", "/v1//", "/v1/models"},
  };
  for (const auto& c : cases) {
    // The openai base is ignored, while a custom base loses its trailing slashes before "/models"
    // is added.
    auto base = c.base_path ? std::optional(emu.base_url() + *c.base_path) : std::nullopt;
    ASSERT_TRUE(models(c.provider, "sk-m", base).has_value()) << c.provider;
    const auto req = emu.requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, c.target);
    // A GET with no body carries no content headers.
    EXPECT_EQ(req.header_names(), (std::vector<std::string>{"accept", "authorization", "host"}));
    EXPECT_EQ(req.header("authorization"), "Bearer sk-m");
    EXPECT_EQ(req.body, "");
  }
}

TEST_F(AiClient, AnthropicModelsNeedNoRequest) {
  // The endpoint is unreachable and the base is not a URL, yet listing succeeds from the fixed
  // list without sending a request.
  settings.endpoints.anthropic = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = models("Anthropic", "", "not a url");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"claude-sonnet-4-20250514", "claude-3-7-sonnet-20250219",
                                          "claude-3-5-sonnet-20241022", "claude-3-5-haiku-20241022",
                                          "claude-3-opus-20240229"}));
  EXPECT_EQ(emu.request_count(), 0u);
}

struct ModelsCase {
  const char* name;
  std::string provider;
  Reply reply;
  std::optional<std::vector<std::string>> ids;
  std::string error;
};

class ModelsOutcome : public AiClient, public ::testing::WithParamInterface<ModelsCase> {};

TEST_P(ModelsOutcome, IdsOrError) {
  const auto& c = GetParam();
  emu.reply_with(c.reply);
  // A base is given for every case; openai and gemini ignore it, and custom lists from it.
  auto r = models(c.provider, "sk-secret", emu.base_url());
  if (c.ids) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, *c.ids);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(emu.request_count(), 1u);
}

// What gemini lists instead of failing when the model request gets an HTTP error status.
const std::vector<std::string> kGeminiFallback{"gemini-1.5-pro", "gemini-1.5-flash", "gemini-1.0-pro"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Replies, ModelsOutcome,
    ::testing::Values(
        ModelsCase{"ids_in_order_repeats_kept", "openai", ok(fx::model_list({"b", "a", "b"})),
                   std::vector<std::string>{"b", "a", "b"}, ""},
        ModelsCase{"empty_data", "custom", ok(R"({"object":"list","data":[]})"), std::vector<std::string>{}, ""},
        ModelsCase{"gemini_ids_as_sent", "gemini", ok(fx::model_list({"models/gemini-2.0-flash"}, "google")),
                   std::vector<std::string>{"models/gemini-2.0-flash"}, ""},
        ModelsCase{"data_missing", "openai", ok(R"({"object":"list"})"), std::nullopt, kDecode},
        ModelsCase{"id_number", "gemini", ok(R"({"data":[{"id":1}]})"), std::nullopt, kDecode},
        ModelsCase{"openai_401", "openai", fx::openai_error(401), std::nullopt, "OpenAI API Error: 401 Unauthorized"},
        ModelsCase{"custom_404", "custom", fx::openai_error(404), std::nullopt, "OpenAI API Error: 404 Not Found"},
        ModelsCase{"custom_429", "custom", fx::openai_error(429), std::nullopt,
                   "OpenAI API Error: 429 Too Many Requests"},
        ModelsCase{"openai_500", "openai", fx::openai_error(500), std::nullopt,
                   "OpenAI API Error: 500 Internal Server Error"},
        ModelsCase{"unknown_status", "openai", Reply{.status = 599}, std::nullopt,
                   "OpenAI API Error: 599 <unknown status code>"},
        // The status alone decides: a body cut short is not even read.
        ModelsCase{"error_body_cut", "custom", Reply{.status = 403, .body = "forbidden!", .close_after = 3}, std::nullopt,
                   "OpenAI API Error: 403 Forbidden"},
        ModelsCase{"gemini_400", "gemini", fx::gemini_error(400), kGeminiFallback, ""},
        ModelsCase{"gemini_401", "gemini", fx::gemini_error(401), kGeminiFallback, ""},
        ModelsCase{"gemini_403", "gemini", Reply{.status = 403, .body = "{}"}, kGeminiFallback, ""},
        ModelsCase{"gemini_500", "gemini", fx::gemini_error(500), kGeminiFallback, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(AiClient, ModelListTransportFailuresAreNotFallbacks) {
  // The fallback is only for HTTP error statuses; a refused connection is still reported as an
  // error.
  settings.endpoints.gemini = "http://127.0.0.1:" + std::to_string(closed_port());
  auto unreachable = models("gemini");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with("error sending request: ")) << unreachable.error();

  // Listing has its own time-out, separate from chat_timeout.
  settings.models_timeout = milliseconds(300);
  emu.reply_with(Reply{.body = fx::model_list({"x"}), .stall = milliseconds(5000)});
  auto stalled = models("custom", "k", emu.base_url());
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();
}

// A code followed by its standard reason phrase; an unknown code such as 299 gets a placeholder.
TEST(StatusText, StandardPhrases) {
  for (const auto& [code, text] : {std::pair{200L, "200 OK"},
                                   {401L, "401 Unauthorized"},
                                   {404L, "404 Not Found"},
                                   {418L, "418 I'm a teapot"},
                                   {503L, "503 Service Unavailable"},
                                   {299L, "299 <unknown status code>"}})
    EXPECT_EQ(http::status_text(code), text);
}

}  // namespace
