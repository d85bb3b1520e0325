// Placeholder bodies; the family's owner replaces them.
#include "commands.hpp"

namespace vantorel::desktop::commands {

Reply ssh_connect(AppState&, std::string, json) {
  co_return not_available("ssh_connect");
}

Reply sftp_connect(AppState&, std::string, json) {
  co_return not_available("sftp_connect");
}

}  // namespace vantorel::desktop::commands
