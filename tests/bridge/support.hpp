#pragma once
// Helpers shared by the bridge tests.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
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

// A TCP server on 127.0.0.1 that accepts and never says a word: an SSH
// handshake against it waits until stop() resets the connections.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { stop(); }
  int port() const { return port_; }
  // Ends every connection made so far, and the listener.
  void stop() {
    if (fd_ < 0) return;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) ::close(c);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Runs a task on the application's runtime and waits for its value.
template <class T>
T await(Task<T> task) {
  return asio::co_spawn(platform::task_runtime().executor(), std::move(task), asio::use_future).get();
}

}  // namespace vantorel::bridge_test
