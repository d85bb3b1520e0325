#pragma once
// The JSON records exchanged with AI providers: two request bodies we write
// and the response bodies we read. Reading is strict about our own keys and
// blind to everything else a provider adds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vantorel::ai {

// A message from the page, forwarded untouched. As a json value its object
// keys come out sorted and a repeated key has kept its last value.
using ChatMessages = std::vector<json>;

struct OpenAIRequest {
  std::string model;
  ChatMessages messages;
  float temperature = 0.7f;
};

struct AnthropicRequest {
  std::string model;
  ChatMessages messages;
  std::uint32_t max_tokens = 4096;
};

// Compact JSON with the members in declared order.
std::string to_body(const OpenAIRequest& request);
std::string to_body(const AnthropicRequest& request);

struct ChatMessage {
  std::string role;
  std::string content;
};
struct OpenAIChoice {
  ChatMessage message;
};
struct OpenAIResponse {
  std::vector<OpenAIChoice> choices;
};
struct AnthropicContent {
  std::string text;
};
struct AnthropicResponse {
  std::vector<AnthropicContent> content;
};
struct OpenAIModel {
  std::string id;
};
struct OpenAIModelList {
  std::vector<OpenAIModel> data;
};

// Each reads one whole body. The error is the reader's own detail (which
// key, what went wrong); callers do not show it to the page.
Result<OpenAIResponse> read_openai_response(std::string_view body);
Result<AnthropicResponse> read_anthropic_response(std::string_view body);
Result<OpenAIModelList> read_openai_model_list(std::string_view body);

}  // namespace vantorel::ai
