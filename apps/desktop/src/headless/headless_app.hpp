#pragma once
// The application without a window: the same state and dispatcher as the
// desktop start-up, on the headless backend. Tests of commands and the bridge
// harness drive it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app_state.hpp"
#include "headless/headless_backend.hpp"

namespace vantorel::desktop {

struct RecordedEvent {
  std::string event;
  json payload;
};

class HeadlessApp {
 public:
  // Builds the application; a failure of the build step is fatal.
  HeadlessApp();
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // One page call, answered asynchronously.
  std::future<Result<json>> call_async(std::string command, json args, std::string window_label = "main",
                                       std::string origin = std::string(platform::kHeadlessOrigin));
  // One page call, waiting for its answer; "no answer within {n} s" when none comes.
  Result<json> call(std::string command, json args = json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // Every event emitted so far, in emission order.
  std::vector<RecordedEvent> events() const;
  // Waits until an event satisfies `pred`; false on time-out.
  bool wait_for_event(const std::function<bool(const RecordedEvent&)>& pred, std::chrono::milliseconds timeout);
  void clear_events();

  AppState& state() const;
  platform::App& app() { return app_; }
  platform::AppHandle handle() const { return app_.handle(); }
  platform::HeadlessBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<platform::HeadlessBackend> backend_;
  platform::App app_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::uint64_t listener_ = 0;
};

}  // namespace vantorel::desktop
