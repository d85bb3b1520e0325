// The local SSH tools; their bodies live in core/src/ssh.
#include "commands.hpp"
#include "ssh/manager.hpp"

namespace vantorel::desktop::commands {

Reply check_ssh_installation() { co_return ssh::manager::check_ssh_installation(); }

Reply check_ssh_keys() { co_return ssh::manager::check_ssh_keys(); }

Reply generate_ssh_key(std::string key_type, std::optional<std::string> email) {
  co_return ssh::manager::generate_ssh_key(key_type, email);
}

}  // namespace vantorel::desktop::commands
