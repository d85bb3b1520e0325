// ai_chat_request, ai_list_models and ai_test_chat: provider, key, model and
// base URL arrive with every call and nothing of them is kept.
#include <fmt/core.h>

#include "ai/client.hpp"
#include "base/log.hpp"
#include "base/whole_value.hpp"
#include "commands.hpp"

namespace vantorel::desktop::commands {
namespace {

// Provider, key, model and base URL reach libcurl as C strings.
Status whole_request(std::string_view provider, std::string_view key, std::string_view model,
                     const std::optional<std::string>& base_url) {
  return whole_values({{"provider", provider}, {"key", key}, {"model", model}, {"baseUrl", base_url.value_or("")}});
}

}  // namespace

Reply ai_chat_request(std::string provider, std::string key, std::string model, json messages,
                      std::optional<std::string> base_url) {
  // The key and the messages' contents never reach this line.
  log_line(
      fmt::format("{}ai_chat_request: {} model={} ({} messages)", kBackendTag, provider, model, messages.size()));
  if (auto whole = whole_request(provider, key, model, base_url); !whole) co_return fail(whole.error());
  ai::ChatMessages list(std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  // Tasks are named locals: see blocking() (base/runtime.hpp).
  auto task =
      ai::chat_request(std::move(provider), std::move(key), std::move(model), std::move(list), std::move(base_url));
  auto reply = co_await std::move(task);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return json(std::move(*reply));
}

Reply ai_list_models(std::string provider, std::string key, std::optional<std::string> base_url) {
  log_line(fmt::format("{}ai_list_models: {}", kBackendTag, provider));
  if (auto whole = whole_request(provider, key, "", base_url); !whole) co_return fail(whole.error());
  auto task = ai::list_models(std::move(provider), std::move(key), std::move(base_url));
  auto ids = co_await std::move(task);
  if (!ids) co_return fail(std::move(ids.error()));
  co_return json(std::move(*ids));
}

Reply ai_test_chat(std::string provider, std::string key, std::string model, std::optional<std::string> base_url) {
  if (auto whole = whole_request(provider, key, model, base_url); !whole) co_return fail(whole.error());
  ai::ChatMessages greeting{json{{"role", "user"}, {"content", "Hello"}}};
  auto task = ai::chat_request(std::move(provider), std::move(key), std::move(model), std::move(greeting),
                               std::move(base_url));
  auto reply = co_await std::move(task);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return success();
}

}  // namespace vantorel::desktop::commands
