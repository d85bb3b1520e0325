#include "base/log.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <unistd.h>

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
  const int fd = g_log_fd.load();
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed stream must not take the process down
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vantorel
