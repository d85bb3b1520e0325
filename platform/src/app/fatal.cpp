/*
 * Writes a report naming the thread, the source location and the message to stderr; fatal() then
 * ends the process with status 101.
 */
#include "app/fatal.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "base/unique_fd.hpp"

namespace vantorel::platform {

std::string current_thread_name() {
  // On Linux the first thread's thread id equals the process id, which marks the main thread
  // whatever name it carries.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

std::string fatal_report(std::string_view message, const std::source_location& where) {
  return fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", current_thread_name(), where.file_name(),
                     where.line(), where.column(), message);
}

void report_fatal(std::string_view message, const std::source_location& where) {
  // Nothing is left to tell if stderr refuses it.
  (void)write_all(STDERR_FILENO, fatal_report(message, where));
}

void fatal(std::string_view message, std::source_location where) {
  report_fatal(message, where);
  // _Exit skips atexit handlers and static destructors, so nothing else runs after the report.
  std::_Exit(kFatalExitStatus);
}

}  // namespace vantorel::platform
