#pragma once
// Helpers shared by the bridge tests.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <string>

#include "app/app.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace vantorel::bridge_test {

// Catches the diagnostic lines written while it lives.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", 0)) { set_log_fd(fd_); }
  ~LogCapture() {
    set_log_fd(STDOUT_FILENO);
    ::close(fd_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

// Runs a task on the application's runtime and waits for its value.
template <class T>
T await(Task<T> task) {
  return asio::co_spawn(platform::task_runtime().executor(), std::move(task), asio::use_future).get();
}

}  // namespace vantorel::bridge_test
