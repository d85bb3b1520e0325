// The page's own data as local files, and links handed to the system's
// opener. The page names the path or address; using exactly that is the job.
#include "commands.hpp"
#include "ssh/local_file.hpp"
#include "ssh/manager.hpp"

namespace vantorel::desktop::commands {

Reply export_data_to_file(std::string path, std::string data) {
  if (auto written = ssh::write_file(path, data); !written) co_return fail(written.error());
  co_return json(nullptr);
}

Reply read_data_from_file(std::string path) {
  auto text = ssh::read_text_file(path);
  if (!text) co_return fail(text.error());
  co_return json(std::move(*text));
}

Reply open_external_link(std::string url) {
  if (auto opened = ssh::manager::open_external_link(url); !opened) co_return fail(opened.error());
  co_return json(nullptr);
}

}  // namespace vantorel::desktop::commands
