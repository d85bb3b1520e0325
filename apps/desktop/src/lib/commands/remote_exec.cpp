// Placeholder bodies; the family's owner replaces them.
#include "commands.hpp"

namespace vantorel::desktop::commands {

Reply ssh_execute_command(AppState&, std::string, std::string) {
  co_return not_available("ssh_execute_command");
}

Reply sftp_upload(AppHandle, AppState&, std::string, std::string, std::string) {
  co_return not_available("sftp_upload");
}

Reply sftp_download(AppHandle, AppState&, std::string, std::string, std::string) {
  co_return not_available("sftp_download");
}

}  // namespace vantorel::desktop::commands
