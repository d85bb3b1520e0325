#pragma once
// The AI assistant client: one chat completion or one model list against the
// provider the caller names. Nothing is kept between calls.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ai/records.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/timeouts.hpp"

namespace vantorel::ai {

// Where the providers live; tests point them at a local emulator.
struct Endpoints {
  std::string openai = "https://api.openai.com";
  std::string gemini = "https://generativelanguage.googleapis.com";
  std::string anthropic = "https://api.anthropic.com";
};

struct ClientSettings {
  Endpoints endpoints;
  std::chrono::milliseconds chat_timeout = timeouts::kAiChat;
  std::chrono::milliseconds models_timeout = timeouts::kAiModelList;
  std::size_t body_limit = std::size_t{64} << 20;
};

// Blocking forms, for the blocking pool.
Result<std::string> chat_request_now(const std::string& provider, const std::string& key, const std::string& model,
                                     ChatMessages messages, const std::optional<std::string>& base_url,
                                     const ClientSettings& settings = {});
Result<std::vector<std::string>> list_models_now(const std::string& provider, const std::string& key,
                                                 const std::optional<std::string>& base_url,
                                                 const ClientSettings& settings = {});

// The reply text of one chat completion.
Task<Result<std::string>> chat_request(std::string provider, std::string key, std::string model,
                                       ChatMessages messages, std::optional<std::string> base_url,
                                       ClientSettings settings = {});

// The provider's model ids, in the provider's order.
Task<Result<std::vector<std::string>>> list_models(std::string provider, std::string key,
                                                   std::optional<std::string> base_url, ClientSettings settings = {});

}  // namespace vantorel::ai
