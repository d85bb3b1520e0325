#pragma once
// The application as commands see it (AppHandle), the built application (App)
// and its builder.
#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "app/backend.hpp"
#include "app/call_key.hpp"
#include "app/component.hpp"
#include "app/context.hpp"
#include "app/fatal.hpp"
#include "app/page_call.hpp"
#include "app/state.hpp"
#include "base/events.hpp"
#include "base/runtime.hpp"

namespace vantorel::platform {

namespace detail {
struct AppCore;
}

// The handler for page calls that are not addressed to a component. True:
// it has taken the call (moved out its responder) and answers it itself;
// false: the call is left to the window shell, which answers
// "Command {name} not found".
using InvokeHandler = std::function<bool(PageCall& call, const AppHandle& app)>;

// Error texts of the route.
std::string command_not_found_text(std::string_view name);
std::string acl_refusal_text(std::string_view name);
std::string plugin_not_found_text(std::string_view component);
std::string not_local_text(std::string_view name);

// A cheap, copyable reference to the running application, usable from any
// thread. Core code takes it as an EventSink.
class AppHandle : public EventSink {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core);

  // Delivers the event to every listener of every page, in emission order.
  bool emit(const std::string& event, const json& payload) override;
  // The same handle as a shared EventSink, for core code that keeps it.
  EventSinkPtr sink() const;

  template <class T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }
  const StateTable& states() const;
  // Typed state registered after the build: components register theirs in
  // set-up. False when a value of that type is already managed.
  template <class T>
  bool manage(T value) const {
    return mutable_states().manage<T>(std::move(value));
  }

  // The runtime the command tasks run on.
  Runtime& runtime() const;
  const AppContext& context() const;
  const CallKey& call_key() const;

 private:
  friend class App;
  StateTable& mutable_states() const;
  std::shared_ptr<detail::AppCore> core_;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  const AppContext& context() const;
  const CallKey& call_key() const;
  // The init scripts of every component, in set-up order.
  std::vector<std::string> component_scripts() const;
  Backend& backend() const;

  // The route of one page call, on the thread that delivers calls: local
  // content check, "plugin:{component}|{command}" through the grants to a
  // component, every other name to the invoke handler. The call key has
  // already been checked by the backend.
  void route(PageCall call) const;
  // route() bound to this application weakly, for backends to keep.
  RouteFn router() const;
  // The page of a window has gone: each component drops what it registered.
  void page_gone(const std::string& window_label) const;
  PageGoneFn page_gone_notifier() const;
  bool is_local_origin(std::string_view origin) const;

  // Runs the backend's event loop on this thread; returns its exit status.
  int run();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  // The window shell's defaults: a fresh call key, no components, no state,
  // an invoke handler that takes no call. A failing random source is fatal.
  Builder();

  // Adds a component at the end; one of the same name is replaced (and the
  // new one goes to the end).
  Builder& component(ComponentPtr c);
  // Registers typed state; a second value of the same type is fatal.
  template <class T>
  Builder& manage(T value) {
    if (!states_->manage<T>(std::move(value)))
      fatal(fmt::format("state for type '{}' is already being managed", type_name<T>()));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h);

  const std::vector<ComponentPtr>& components() const { return components_; }
  const StateTable& states() const { return *states_; }
  bool has_invoke_handler() const { return custom_handler_; }
  const CallKey& call_key() const { return key_; }

  // Builds the application: backend build, built-in components, then the
  // builder's components set up in order. No window exists afterwards.
  Result<App> build(BackendPtr backend, AppContext context) &&;

 private:
  CallKey key_;
  std::vector<ComponentPtr> components_;
  StateTablePtr states_;
  InvokeHandler handler_;
  bool custom_handler_ = false;
};

// The process's task runtime (one worker per core), started on first use and
// never torn down, so late completions never meet a destroyed runtime.
Runtime& task_runtime();

}  // namespace vantorel::platform
