#pragma once
#include <vector>
#include <thread>
#include <chrono>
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
#include "fixtures/log_capture.hpp"
#include "fixtures/test_support.hpp"

namespace vantorel::bridge_test {

using testing::LogCapture;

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
  // Waits until `n` connections have come in (false after `limit`), so that a
  // test stops the server only once its client is really waiting on it.
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (accepted_.size() < n) {
      if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK); c >= 0) {
        accepted_.push_back(c);
        continue;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Ends every connection made so far, and the listener.
  void stop() {
    if (fd_ < 0) return;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) ::close(c);
    for (int c : accepted_) ::close(c);
    accepted_.clear();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> accepted_;
};

// Runs a task on the application's runtime and waits for its value.
template <class T>
T await(Task<T> task) {
  return testing::run(platform::task_runtime(), std::move(task));
}

}  // namespace vantorel::bridge_test
