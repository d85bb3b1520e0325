// Placeholder bodies; the family's owner replaces them.
#include "commands.hpp"

namespace vantorel::desktop::commands {

Reply ssh_open_shell(AppHandle, AppState&, std::string, std::uint16_t, std::uint16_t) {
  co_return not_available("ssh_open_shell");
}

Reply ssh_write(AppState&, std::string, std::string) {
  co_return not_available("ssh_write");
}

Reply ssh_resize(AppState&, std::string, std::uint16_t, std::uint16_t) {
  co_return not_available("ssh_resize");
}

Reply ssh_close_shell(AppState&, std::string) {
  co_return not_available("ssh_close_shell");
}

Reply ssh_disconnect_all(AppState&) {
  co_return not_available("ssh_disconnect_all");
}

}  // namespace vantorel::desktop::commands
