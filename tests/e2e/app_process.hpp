#pragma once
// The real `vantorel` executable, started on a test's display with its
// output captured.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"

namespace vantorel::testing {

class AppProcess {
 public:
  // Starts `program` with `args`, the test's environment plus `env` (a value
  // of "" removes the variable).
  AppProcess(const std::string& program, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& args = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // The raw wait status once it has ended, or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir dir_{"vantorel-app"};
};

// The environment every test gives the window: its display, GSettings in
// memory (no settings daemon), no accessibility bus.
std::map<std::string, std::string> window_env(const std::string& display);

}  // namespace vantorel::testing
