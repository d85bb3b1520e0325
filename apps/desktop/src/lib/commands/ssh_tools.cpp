// The local SSH tools; their bodies live in core/src/ssh. They start programs
// and wait for them, so they run on the blocking pool.
#include "commands.hpp"
#include "local_tools/tools.hpp"

namespace vantorel::desktop::commands {

Reply check_ssh_installation() {
  auto job = [] { return local_tools::check_ssh_installation(); };
  co_return co_await blocking(std::move(job));
}

Reply check_ssh_keys() {
  auto job = [] { return local_tools::check_ssh_keys(); };
  co_return co_await blocking(std::move(job));
}

Reply generate_ssh_key(std::string key_type, std::optional<std::string> email) {
  auto job = [key_type = std::move(key_type), email = std::move(email)] {
    return local_tools::generate_ssh_key(key_type, email);
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace vantorel::desktop::commands
