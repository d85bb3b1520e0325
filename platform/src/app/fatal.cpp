#include "app/fatal.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace vantorel::platform {

std::string current_thread_name() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

std::string fatal_report(std::string_view message, const std::source_location& where) {
  return fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", current_thread_name(), where.file_name(),
                     where.line(), where.column(), message);
}

void fatal(std::string_view message, std::source_location where) {
  const std::string report = fatal_report(message, where);
  const char* p = report.data();
  size_t left = report.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::_Exit(kFatalExitStatus);
}

}  // namespace vantorel::platform
