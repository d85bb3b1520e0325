#pragma once
// The development server stand-in: serves the test page on 127.0.0.1:1420
// (or [::1]:1420), hands out the test's scenario script and "/bytes?N" (N
// bytes), and collects what the page reports.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::testing {

// `scenario` with each of the keys replaced by its number wherever it stands.
std::string with_numbers(std::string scenario, std::initializer_list<std::pair<std::string_view, long>> numbers);

class PageServer {
 public:
  // Binds address:port (throws when it cannot; 0 takes a free port) and
  // serves from a thread. `address` is "127.0.0.1" or "::1".
  explicit PageServer(std::string scenario, std::uint16_t port = 1420, const std::string& address = "127.0.0.1");
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The value of the first report named `name`, waiting for it.
  std::optional<nlohmann::json> wait_report(const std::string& name, std::chrono::milliseconds timeout);
  // Every request path seen so far.
  std::vector<std::string> paths() const;
  std::uint16_t port() const { return port_; }
  void set_scenario(std::string scenario);

 private:
  void serve();
  void handle(int fd);

  std::string page_;
  std::string scenario_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::set<int> open_fds_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> reports_;
  std::vector<std::string> paths_;
};

}  // namespace vantorel::testing
