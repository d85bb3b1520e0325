/*
 * Stands in for a windowed backend. build stores the app's router, invoke wraps a page call and
 * passes it through that router, emit hands each event to the registered listeners, and run blocks
 * its caller until quit supplies a status. Routing, listeners and the run state each have their
 * own mutex.
 */
#include "headless/headless_backend.hpp"

namespace vantorel::platform {

Status HeadlessBackend::build(App& app) {
  std::lock_guard lk(route_m_);
  route_ = app.router();
  return {};
}

bool HeadlessBackend::emit(const std::string& event, const json& payload) {
  std::lock_guard lk(listeners_m_);
  // The lock stays held while each listener runs, so a listener must not call listen, unlisten or
  // emit on this backend, because the mutex is not recursive.
  for (auto& [id, l] : listeners_) l(event, payload);
  // Reports delivery even when no listener is registered.
  return true;
}

int HeadlessBackend::run(App&) {
  std::unique_lock lk(run_m_);
  // The predicate covers spurious wakeups and a quit() that came before run().
  run_cv_.wait(lk, [this] { return quit_; });
  return status_;
}

void HeadlessBackend::quit(int status) {
  {
    std::lock_guard lk(run_m_);
    quit_ = true;
    status_ = status;
  }
  // Notifies after the lock is released, so the woken waiter can take it at once.
  run_cv_.notify_all();
}

std::uint64_t HeadlessBackend::listen(Listener l) {
  std::lock_guard lk(listeners_m_);
  const auto id = next_id_++;
  listeners_.emplace(id, std::move(l));
  return id;
}

void HeadlessBackend::unlisten(std::uint64_t id) {
  std::lock_guard lk(listeners_m_);
  listeners_.erase(id);
}

void HeadlessBackend::invoke(std::string command, json args, OnAnswer on_answer, std::string window_label,
                             std::string origin) {
  invoke(std::move(command), std::move(args), Responder(std::move(on_answer)), std::move(window_label),
         std::move(origin));
}

void HeadlessBackend::invoke(std::string command, json args, Responder responder, std::string window_label,
                             std::string origin) {
  PageCall call{std::move(command), std::move(args), std::move(window_label), std::move(origin),
                std::move(responder)};
  std::lock_guard lk(route_m_);
  // Before build() there is no route, and the call is not passed on.
  if (route_) route_(std::move(call));
}

std::future<Result<json>> HeadlessBackend::invoke(std::string command, json args, std::string window_label,
                                                  std::string origin) {
  // std::promise can only be moved, so it is shared through a pointer to let the answering lambda
  // be copied into a std::function.
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto fut = promise->get_future();
  invoke(
      std::move(command), std::move(args), [promise](Result<json> r) { promise->set_value(std::move(r)); },
      std::move(window_label), std::move(origin));
  return fut;
}

}  // namespace vantorel::platform
