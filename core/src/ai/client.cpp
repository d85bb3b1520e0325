/*
 * Sends one request to the AI provider the caller names and turns the answer into a reply text or
 * a list of model ids. The provider name selects the base URL, path, credential header and body
 * shape: Anthropic takes an x-api-key header and its own message format, the others a bearer token
 * and the OpenAI-style chat format. The *_now forms build the request, run it on a fresh
 * http::Client and decode the body, returning failures as message text. chat_request and
 * list_models run them through blocking() so a coroutine can await them.
 */
#include "ai/client.hpp"

#include <fmt/format.h>

#include "ai/http_client.hpp"
#include "base/worker_check.hpp"

namespace vantorel::ai {
namespace {

// Failure texts returned as they are. A key that cannot be a header value gets kInvalidHeaderValue
// on an Anthropic chat and kUnbuildableRequest everywhere else.
constexpr std::string_view kDecodeError = "error decoding response body";
constexpr std::string_view kInvalidHeaderValue = "Invalid header value";
constexpr std::string_view kUnbuildableRequest = "Failed to build request: invalid header value";

enum class Provider { OpenAI, Gemini, Custom, Anthropic };

// Unicode lower-casing could only matter here where a non-ASCII letter
// lowers to one of the ASCII letters of the four names, and none does, so
// ASCII lower-casing selects the same provider.
std::optional<Provider> provider_of(std::string_view name) {
  std::string lowered(name);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "openai") return Provider::OpenAI;
  if (lowered == "gemini") return Provider::Gemini;
  if (lowered == "custom") return Provider::Custom;
  if (lowered == "anthropic") return Provider::Anthropic;
  return std::nullopt;
}

// Dropping every trailing slash keeps the joined URL to a single slash: a custom base of "x/v1//"
// plus "/models" gives "x/v1/models".
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Base URL of the provider, or the failure for a custom one that has none.
Result<std::string> base_of(Provider p, const std::optional<std::string>& base_url, const Endpoints& endpoints) {
  // base_url counts only for Custom; the three named providers take their endpoints from settings
  // whatever base_url holds.
  switch (p) {
    case Provider::OpenAI: return endpoints.openai;
    case Provider::Gemini: return endpoints.gemini;
    case Provider::Anthropic: return endpoints.anthropic;
    case Provider::Custom:
      if (!base_url) return fail("Custom provider requires a Base URL");
      return without_trailing_slashes(*base_url);
  }
  // Reached only for a value outside the four enumerators.
  return fail("Unsupported provider");
}

Status check_url(const std::string& url) {
  if (auto problem = http::url_problem(url)) return fail(fmt::format("Invalid URL: {}", *problem));
  return {};
}

// Used when the caller passes an empty model name.
std::string_view default_model(Provider p) {
  switch (p) {
    case Provider::OpenAI: return "gpt-4o";
    case Provider::Gemini: return "gemini-1.5-flash";
    case Provider::Custom: return "default-model";
    case Provider::Anthropic: return "claude-3-opus-20240229";
  }
  return {};
}

}  // namespace

Result<std::string> chat_request_now(const std::string& provider, const std::string& key, const std::string& model,
                                     ChatMessages messages, const std::optional<std::string>& base_url,
                                     const ClientSettings& settings) {
  // The call blocks on the network, so it must not run on a runtime worker; chat_request hands it
  // to the blocking pool.
  VANTOREL_ASSERT_NOT_ON_WORKER();
  auto client = http::Client::create();
  if (!client) return fail(std::move(client.error()));
  const auto p = provider_of(provider);
  if (!p) return fail(fmt::format("Unsupported provider: {}", provider));
  auto base = base_of(*p, base_url, settings.endpoints);
  if (!base) return fail(std::move(base.error()));
  const bool anthropic = *p == Provider::Anthropic;

  http::Request request;
  // A custom base "x/v1" gives "x/v1/chat/completions", while Gemini's built-in endpoint gets its
  // OpenAI-compatible path.
  request.url = *base + (anthropic                ? "/v1/messages"
                         : *p == Provider::Gemini ? "/v1beta/openai/chat/completions"
                         : *p == Provider::Custom ? "/chat/completions"
                                                  : "/v1/chat/completions");
  // Checked here so a bad custom base fails before the body is built; perform() checks the URL
  // again.
  if (auto ok = check_url(request.url); !ok) return fail(std::move(ok.error()));
  std::string chosen = model.empty() ? std::string(default_model(*p)) : model;
  if (anthropic) {
    request.body = to_body(AnthropicRequest{std::move(chosen), std::move(messages)});
    // The key is checked before it goes into a header, since a control byte such as a newline
    // would end the header line.
    if (!http::valid_header_value(key)) return fail(std::string(kInvalidHeaderValue));
    request.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    // Headers named here are left out on any redirect hop that leaves the first origin.
    request.credential_headers = {"x-api-key"};
  } else {
    request.body = to_body(OpenAIRequest{std::move(chosen), std::move(messages)});
    if (!http::valid_header_value(key)) return fail(std::string(kUnbuildableRequest));
    request.headers = {{"authorization", "Bearer " + key}, {"content-type", "application/json"}};
    request.credential_headers = {"authorization"};
  }
  request.timeout = settings.chat_timeout;
  request.body_limit = settings.body_limit;

  auto response = client->perform(request);
  if (!response) return fail(std::move(response.error()));
  // Any status outside 200 to 299 fails with the body as text, decoded by its declared charset. A
  // 401 from Anthropic gives "Anthropic API Error: " followed by that body.
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("{}API Error: {}", anthropic ? "Anthropic " : "", http::body_text(*response)));

  // Only the first content block or the first choice is returned; an empty list fails with its own
  // message rather than a decode error.
  if (anthropic) {
    auto record = read_anthropic_response(response->body);
    if (!record) return fail(std::string(kDecodeError));
    if (record->content.empty()) return fail("No content returned from Anthropic");
    return std::move(record->content.front().text);
  }
  auto record = read_openai_response(response->body);
  if (!record) return fail(std::string(kDecodeError));
  if (record->choices.empty()) return fail("No choices returned");
  return std::move(record->choices.front().message.content);
}

Result<std::vector<std::string>> list_models_now(const std::string& provider, const std::string& key,
                                                 const std::optional<std::string>& base_url,
                                                 const ClientSettings& settings) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  auto client = http::Client::create();
  if (!client) return fail(std::move(client.error()));
  const auto p = provider_of(provider);
  if (!p) return fail(fmt::format("Unsupported provider: {}", provider));
  // Anthropic's list is fixed and returned without a request, so neither the base URL nor the key
  // is checked for it.
  if (*p == Provider::Anthropic)
    return std::vector<std::string>{"claude-sonnet-4-20250514", "claude-3-7-sonnet-20250219",
                                    "claude-3-5-sonnet-20241022", "claude-3-5-haiku-20241022",
                                    "claude-3-opus-20240229"};
  auto base = base_of(*p, base_url, settings.endpoints);
  if (!base) return fail(std::move(base.error()));

  http::Request request;
  request.url = *base + (*p == Provider::Gemini   ? "/v1beta/openai/models"
                         : *p == Provider::Custom ? "/models"
                                                  : "/v1/models");
  if (auto ok = check_url(request.url); !ok) return fail(std::move(ok.error()));
  // Unlike the chat, every provider here reports a bad key as kUnbuildableRequest.
  if (!http::valid_header_value(key)) return fail(std::string(kUnbuildableRequest));
  request.headers = {{"authorization", "Bearer " + key}};
  request.credential_headers = {"authorization"};
  request.timeout = settings.models_timeout;
  request.body_limit = settings.body_limit;
  // A refused list is answered from its status alone.
  request.skip_error_body = true;

  auto response = client->perform(request);
  if (!response) return fail(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    // A refused Gemini list falls back to a fixed list. Every other provider, Custom included,
    // fails with the status line: a 401 gives "OpenAI API Error: 401 Unauthorized".
    if (*p == Provider::Gemini)
      return std::vector<std::string>{"gemini-1.5-pro", "gemini-1.5-flash", "gemini-1.0-pro"};
    return fail(fmt::format("OpenAI API Error: {}", http::status_text(response->status)));
  }
  auto record = read_openai_model_list(response->body);
  if (!record) return fail(std::string(kDecodeError));
  std::vector<std::string> ids;
  ids.reserve(record->data.size());
  // The ids keep the order of the provider's data array.
  for (auto& m : record->data) ids.push_back(std::move(m.id));
  return ids;
}

Task<Result<std::string>> chat_request(std::string provider, std::string key, std::string model,
                                       ChatMessages messages, std::optional<std::string> base_url,
                                       ClientSettings settings) {
  // A named job: see blocking() (base/runtime.hpp).
  auto job = [&] { return chat_request_now(provider, key, model, std::move(messages), base_url, settings); };
  // The job captures by reference. The parameters were taken by value and live in the coroutine
  // frame until co_return, which comes only after blocking() has run the job.
  co_return co_await blocking(std::move(job));
}

Task<Result<std::vector<std::string>>> list_models(std::string provider, std::string key,
                                                   std::optional<std::string> base_url, ClientSettings settings) {
  auto job = [&] { return list_models_now(provider, key, base_url, settings); };
  co_return co_await blocking(std::move(job));
}

}  // namespace vantorel::ai
