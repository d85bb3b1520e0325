/*
 * Builds the application on a headless backend, with the bridge installed and a fixed context
 * whose only local origin is the headless origin. Page calls then go straight to that backend, and
 * the caller waits for their answers. The backend is created first and shared with the built app,
 * so calls and recorders reach the same backend the app was built on. EventRecorder listens to
 * that backend's events while it lives and stores them under a mutex.
 */
#include "headless_app.hpp"

#include <fmt/core.h>

#include "dispatcher.hpp"

namespace vantorel::desktop {
namespace {

platform::App build_app(const std::shared_ptr<platform::HeadlessBackend>& backend) {
  platform::Builder builder;
  install_bridge(builder);
  platform::AppContext context;
  context.product_name = "Vantorel";
  context.version = "1.0.0";
  context.local_origins = {std::string(platform::kHeadlessOrigin)};
  auto app = std::move(builder).build(backend, std::move(context));
  if (!app) platform::fatal(fmt::format("failed to build the headless application: {}", app.error()));
  return std::move(*app);
}

}  // namespace

// backend_ is declared before app_ in the header, so it is already built when build_app reads it;
// swapping the two declarations would hand build_app an empty pointer.
HeadlessApp::HeadlessApp() : backend_(std::make_shared<platform::HeadlessBackend>()), app_(build_app(backend_)) {}

std::future<Result<json>> HeadlessApp::call_async(std::string command, json args, std::string window_label,
                                                  std::string origin) {
  return backend_->invoke(std::move(command), std::move(args), std::move(window_label), std::move(origin));
}

Result<json> HeadlessApp::call(std::string command, json args, std::chrono::milliseconds timeout) {
  auto fut = call_async(std::move(command), std::move(args));
  // On timeout the future is dropped without get(); the message shows seconds, so the default of
  // 120000 ms reads "no answer within 120 s".
  if (fut.wait_for(timeout) != std::future_status::ready)
    return fail(fmt::format("no answer within {} s", timeout.count() / 1000.0));
  return fut.get();
}

AppState& HeadlessApp::state() const { return *app_.handle().state<AppState>(); }

EventRecorder::EventRecorder(HeadlessApp& app) : backend_(app.backend()) {
  // The callback captures this; the destructor's unlisten runs before the mutex and vector are
  // destroyed, so no event can reach a dead recorder.
  listener_ = backend_.listen([this](const std::string& event, const json& payload) {
    std::lock_guard lk(m_);
    events_.push_back({event, payload});
  });
}

EventRecorder::~EventRecorder() { backend_.unlisten(listener_); }

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard lk(m_);
  // Returns a copy taken under the lock, so the caller can read it while the listener keeps
  // appending.
  return events_;
}

void EventRecorder::clear() {
  std::lock_guard lk(m_);
  events_.clear();
}

}  // namespace vantorel::desktop
