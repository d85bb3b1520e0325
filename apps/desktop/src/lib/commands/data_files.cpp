// Placeholder bodies; the family's owner replaces them.
#include "commands.hpp"

namespace vantorel::desktop::commands {

Reply export_data_to_file(std::string, std::string) {
  co_return not_available("export_data_to_file");
}

Reply read_data_from_file(std::string) {
  co_return not_available("read_data_from_file");
}

Reply open_external_link(std::string) {
  co_return not_available("open_external_link");
}

}  // namespace vantorel::desktop::commands
