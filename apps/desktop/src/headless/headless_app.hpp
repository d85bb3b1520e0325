#pragma once
// The application without a window: the same state and dispatcher as the
// desktop start-up, on the headless backend. Tests of commands and the bridge
// harness drive it.
#include <chrono>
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
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // One page call, answered asynchronously.
  std::future<Result<json>> call_async(std::string command, json args, std::string window_label = "main",
                                       std::string origin = std::string(platform::kHeadlessOrigin));
  // One page call, waiting for its answer; "no answer within {n} s" when none comes.
  Result<json> call(std::string command, json args = json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(120));

  AppState& state() const;
  platform::App& app() { return app_; }
  platform::AppHandle handle() const { return app_.handle(); }
  platform::HeadlessBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<platform::HeadlessBackend> backend_;
  platform::App app_;
};

// The events emitted while it lives, in emission order, for a caller that
// looks at them. The application itself keeps none: events only pass
// through to the listeners, so a shell that streams for hours costs nothing.
class EventRecorder {
 public:
  explicit EventRecorder(HeadlessApp& app);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<RecordedEvent> events() const;
  void clear();

 private:
  platform::HeadlessBackend& backend_;
  mutable std::mutex m_;
  std::vector<RecordedEvent> events_;
  std::uint64_t listener_ = 0;
};

}  // namespace vantorel::desktop
