#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

#include "base/unique_fd.hpp"

namespace vantorel {
namespace {
std::atomic<int> g_log_fd{STDOUT_FILENO};
}

void set_log_fd(int fd) { g_log_fd.store(fd); }

void log_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // A closed stream must not take the process down.
  (void)write_all(g_log_fd.load(), buf);
}

}  // namespace vantorel
