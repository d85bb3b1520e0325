// Placeholder bodies; the family's owner replaces them.
#include "commands.hpp"

namespace vantorel::desktop::commands {

Reply check_ssh_installation() {
  co_return not_available("check_ssh_installation");
}

Reply check_ssh_keys() {
  co_return not_available("check_ssh_keys");
}

Reply generate_ssh_key(std::string, std::optional<std::string>) {
  co_return not_available("generate_ssh_key");
}

}  // namespace vantorel::desktop::commands
