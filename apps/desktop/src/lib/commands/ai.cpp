// Placeholder bodies; the family's owner replaces them.
#include "commands.hpp"

namespace vantorel::desktop::commands {

Reply ai_chat_request(std::string, std::string, std::string, json, std::optional<std::string>) {
  co_return not_available("ai_chat_request");
}

Reply ai_list_models(std::string, std::string, std::optional<std::string>) {
  co_return not_available("ai_list_models");
}

Reply ai_test_chat(std::string, std::string, std::string, std::optional<std::string>) {
  co_return not_available("ai_test_chat");
}

}  // namespace vantorel::desktop::commands
