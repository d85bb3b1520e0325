// Placeholder bodies; the family's owner replaces them.
#include "commands.hpp"

namespace vantorel::desktop::commands {

Reply sftp_list(AppState&, std::string, std::string) {
  co_return not_available("sftp_list");
}

Reply sftp_rename(AppState&, std::string, std::string, std::string) {
  co_return not_available("sftp_rename");
}

Reply sftp_delete_file(AppState&, std::string, std::string) {
  co_return not_available("sftp_delete_file");
}

Reply sftp_delete_directory(AppState&, std::string, std::string) {
  co_return not_available("sftp_delete_directory");
}

Reply sftp_create_directory(AppState&, std::string, std::string) {
  co_return not_available("sftp_create_directory");
}

}  // namespace vantorel::desktop::commands
