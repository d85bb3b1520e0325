// The page's own data as local files, and links handed to the system's
// opener. The page names the path or address; using exactly that is the job.
// Files and the opener can take any time (a slow disk, a browser that starts
// first): they run on the blocking pool, never on a task worker.
#include "commands.hpp"
#include "base/files.hpp"
#include "local_tools/tools.hpp"

namespace vantorel::desktop::commands {

Reply export_data_to_file(std::string path, std::string data) {
  auto job = [path = std::move(path), data = std::move(data)] { return write_file(path, data); };
  if (auto written = co_await blocking(std::move(job)); !written) co_return fail(written.error());
  co_return json(nullptr);
}

Reply read_data_from_file(std::string path) {
  auto job = [path = std::move(path)] { return read_text_file(path); };
  auto text = co_await blocking(std::move(job));
  if (!text) co_return fail(text.error());
  co_return json(std::move(*text));
}

Reply open_external_link(std::string url) {
  auto job = [url = std::move(url)] { return local_tools::open_external_link(url); };
  if (auto opened = co_await blocking(std::move(job)); !opened) co_return fail(opened.error());
  co_return json(nullptr);
}

}  // namespace vantorel::desktop::commands
