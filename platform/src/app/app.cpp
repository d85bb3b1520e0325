/*
 * Builds the application's shared core and routes each page call through it. Builder gathers the
 * call key, typed state, components and invoke handler, and build() moves them into one AppCore
 * that App, every AppHandle and the weak closures from router() and page_gone_notifier() share.
 * build() runs the backend's build before any component is set up, and sets up built-in components
 * before the builder's. route() sends "plugin:" names through the grants and argument checks to a
 * component, and every other name, from local pages only, to the invoke handler.
 */
#include "app/app.hpp"

#include <algorithm>

#include "app/page_message.hpp"

namespace vantorel::platform {

namespace detail {
// Shared by App and every AppHandle; the closures handed to backends hold it only weakly and lock
// it for the length of one call.
struct AppCore {
  CallKey key;
  StateTablePtr states;
  InvokeHandler handler;
  BackendPtr backend;
  AppContext context;
  std::vector<ComponentPtr> components;  // built-in first, then the builder's
};
}  // namespace detail

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string acl_refusal_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }
std::string plugin_not_found_text(std::string_view component) {
  return fmt::format("plugin {} not found", component);
}
std::string not_local_text(std::string_view name) {
  return fmt::format("Command {} not allowed: the calling page is not local content", name);
}

// The function-local static is initialised once even with concurrent first callers, and the
// pointer is never deleted.
Runtime& task_runtime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

// --- AppHandle -----------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

// Without a backend there is nowhere to hand the event, so it reports false.
bool AppHandle::emit(const std::string& event, const json& payload) {
  return core_->backend ? core_->backend->emit(event, payload) : false;
}

// The copy shares the same core, so whoever keeps the sink keeps the application alive.
EventSinkPtr AppHandle::sink() const { return std::make_shared<AppHandle>(*this); }
const StateTable& AppHandle::states() const { return *core_->states; }
StateTable& AppHandle::mutable_states() const { return *core_->states; }
Runtime& AppHandle::runtime() const { return task_runtime(); }
const AppContext& AppHandle::context() const { return core_->context; }
const CallKey& AppHandle::call_key() const { return core_->key; }

// --- App -----------------------------------------------------------------

const AppContext& App::context() const { return core_->context; }
const CallKey& App::call_key() const { return core_->key; }
Backend& App::backend() const { return *core_->backend; }

// Follows component order, built-in ones first; a component with an empty script adds nothing.
std::vector<std::string> App::component_scripts() const {
  std::vector<std::string> out;
  for (const auto& c : core_->components)
    if (auto s = c->init_script(); !s.empty()) out.push_back(std::move(s));
  return out;
}

// Exact string comparison: an origin that differs by a trailing slash or by letter case does not
// match.
bool App::is_local_origin(std::string_view origin) const {
  const auto& local = core_->context.local_origins;
  return std::find(local.begin(), local.end(), origin) != local.end();
}

void App::route(PageCall call) const {
  const bool local = is_local_origin(call.origin);
  const AppHandle handle(core_);
  // Component calls are not limited to local pages here; the grants decide, and are told whether
  // the page is local. Without grants every component command is refused.
  if (call.command.starts_with(kPluginPrefix)) {
    const auto& grants = core_->context.grants;
    if (!grants || !grants->allows(call.command, call.window_label, call.origin, local)) {
      call.responder.reject(acl_refusal_text(call.command));
      return;
    }
    // Splits at the first '|': "plugin:fs|read_dir" gives component "fs" and command "read_dir";
    // "plugin:fs" with no bar gives an empty command.
    std::string_view rest = std::string_view(call.command).substr(kPluginPrefix.size());
    const auto bar = rest.find('|');
    const std::string component(rest.substr(0, bar));
    const std::string command(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
    // The first component of that name wins, so a built-in component shadows a builder component
    // with the same name.
    auto it = std::find_if(core_->components.begin(), core_->components.end(),
                           [&](const ComponentPtr& c) { return c->name() == component; });
    if (it == core_->components.end()) {
      call.responder.reject(plugin_not_found_text(component));
      return;
    }
    // Every later step may walk the arguments; none of them meets more depth than this.
    if (auto key = too_deep_member(call.args, kMaxArgNesting)) {
      call.responder.reject(
          fmt::format("invalid args `{}` for command `{}`: recursion limit exceeded (more than {} levels)", *key,
                      command, kMaxArgNesting));
      return;
    }
    // Component arguments end up in paths, argv, GTK labels: a NUL would cut
    // them short. Event payloads only travel as JSON to other listeners.
    if (component != "event") {
      if (auto key = member_with_nul(call.args)) {
        call.responder.reject(
            fmt::format("invalid args `{}` for command `{}`: a string holding a NUL byte", *key, command));
        return;
      }
    }
    // The component may move the responder out of the call, so a copy sharing the same answer is
    // kept to reject with if it declines.
    Responder responder = call.responder;
    if (!(*it)->handle(command, call, handle)) responder.reject(command_not_found_text(command));
    return;
  }
  // Only the application's own pages may reach its commands.
  if (!local) {
    call.responder.reject(not_local_text(call.command));
    return;
  }
  // Same reason as for components: the handler may move the responder and the command name out of
  // the call before it returns false.
  Responder responder = call.responder;
  const std::string name = call.command;
  // A null handler counts as declining the call.
  if (!core_->handler || !core_->handler(call, handle)) responder.reject(command_not_found_text(name));
}

RouteFn App::router() const {
  // Weak so that a backend holding the closure does not keep the core, and with it the backend,
  // alive; once the core is gone calls are dropped unanswered.
  std::weak_ptr<detail::AppCore> weak = core_;
  return [weak](PageCall call) {
    // A fresh App wrapper around the locked core for each call; the strong pointer lives only
    // while this call is routed.
    if (auto core = weak.lock()) App(std::move(core)).route(std::move(call));
  };
}

void App::page_gone(const std::string& window_label) const {
  for (const auto& c : core_->components) c->page_gone(window_label);
}

PageGoneFn App::page_gone_notifier() const {
  std::weak_ptr<detail::AppCore> weak = core_;
  return [weak](const std::string& window_label) {
    if (auto core = weak.lock()) App(std::move(core)).page_gone(window_label);
  };
}

int App::run() { return core_->backend->run(*this); }

// --- Builder ---------------------------------------------------------------

Builder::Builder()
    : states_(std::make_shared<StateTable>()), handler_([](PageCall&, const AppHandle&) { return false; }) {
  // A CallKey cannot exist without random bytes, so a failed draw ends the process through
  // fatal().
  auto key = CallKey::generate();
  if (!key) fatal(fmt::format("failed to draw the call key: {}", key.error()));
  key_ = std::move(*key);
}

Builder& Builder::component(ComponentPtr c) {
  const std::string name = c->name();
  // The earlier entry is removed and the new one appended: adding a, b and then a again gives the
  // order b, a.
  std::erase_if(components_, [&](const ComponentPtr& have) { return have->name() == name; });
  components_.push_back(std::move(c));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler h) {
  handler_ = std::move(h);
  // Kept apart because handler_ always holds a callable, the default one that declines, so its
  // presence says nothing.
  custom_handler_ = true;
  return *this;
}

// Rvalue-qualified: the key, state, handler and components are moved out, leaving the builder
// empty.
Result<App> Builder::build(BackendPtr backend, AppContext context) && {
  auto core = std::make_shared<detail::AppCore>();
  core->key = std::move(key_);
  core->states = std::move(states_);
  core->handler = std::move(handler_);
  core->backend = std::move(backend);
  core->context = std::move(context);
  // The App exists before the backend's build so the backend can take app.router(); its core has
  // no components yet.
  App app(core);
  if (auto built = core->backend->build(app); !built) return fail(built.error());
  // Built-in components are asked for only after the backend's own build succeeded.
  core->components = core->backend->builtin_components();
  const std::size_t builtins = core->components.size();
  for (auto& c : components_) core->components.push_back(std::move(c));
  components_.clear();
  const AppHandle handle(core);
  for (std::size_t i = 0; i < core->components.size(); ++i) {
    auto& c = core->components[i];
    // Set-up stops at the first failure; a built-in component's error is returned as is, a builder
    // component's is wrapped with its name, as in "failed to initialize plugin `fs`: ...".
    if (auto ok = c->setup(handle); !ok) {
      if (i < builtins) return fail(ok.error());
      return fail(fmt::format("failed to initialize plugin `{}`: {}", c->name(), ok.error()));
    }
  }
  return app;
}

}  // namespace vantorel::platform
