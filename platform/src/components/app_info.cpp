// "app": what the page may ask about the application.
#include <fmt/core.h>

#include <mutex>
#include <set>

#include "app/app.hpp"
#include "components/builtins.hpp"
#include "components/call_args.hpp"
#include "components/command_table.hpp"

namespace vantorel::platform::components {

namespace {

class AppComponent final : public Component {
 public:
  std::string name() const override { return "app"; }
  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    // Each call wraps the page's args in a CallArgs and passes this object and the app context, so
    // each row's handler runs as a member function with (args, context).
    return commands().answer(command, call.responder, this, CallArgs(command, call.args), app.context());
  }

 private:
  using Handler = Result<json> (AppComponent::*)(const CallArgs&, const AppContext&);

  // Built once, on first use, as a function-local static; a command name listed twice reaches
  // fatal in CommandTable's constructor.
  static const CommandTable<Handler>& commands() {
    static const CommandTable<Handler> t = {
        {"name", &AppComponent::package_name},
        {"version", &AppComponent::version},
        {"identifier", &AppComponent::identifier},
        {"bundle_type", &AppComponent::bundle_type},
        {"shell_version", &AppComponent::shell_version},
        {"register_listener", &AppComponent::register_listener},
        {"remove_listener", &AppComponent::remove_listener},
    };
    return t;
  }

  Result<json> package_name(const CallArgs&, const AppContext& ctx) { return json(ctx.package.name); }
  Result<json> version(const CallArgs&, const AppContext& ctx) {
    // Joins the three version parts with dots, so major 2, minor 0 and patch 5 answer "2.0.5".
    return json(fmt::format("{}.{}.{}", ctx.package.major, ctx.package.minor, ctx.package.patch));
  }
  Result<json> identifier(const CallArgs&, const AppContext& ctx) { return json(ctx.identifier); }
  // Run from the build tree, not from an installed package.
  Result<json> bundle_type(const CallArgs&, const AppContext&) { return json(nullptr); }
  Result<json> shell_version(const CallArgs&, const AppContext&) { return json(std::string(kShellVersion)); }
  Result<json> register_listener(const CallArgs& args, const AppContext&) { return change_listeners(args, true); }
  Result<json> remove_listener(const CallArgs& args, const AppContext&) { return change_listeners(args, false); }

  // Both the event and the handler id must read correctly before the lock is taken; a bad one
  // answers with CallArgs' argument error and leaves the set as it was. Adding a pair already
  // present, or removing an absent one, is no error, and the answer is null either way.
  Result<json> change_listeners(const CallArgs& args, bool add) {
    auto event = args.string("event");
    if (!event) return fail(event.error());
    auto handler = args.rid("handler");
    if (!handler) return fail(handler.error());
    std::lock_guard lk(m_);
    if (add)
      listeners_.insert({*event, *handler});
    else
      listeners_.erase({*event, *handler});
    return json(nullptr);
  }

  // Held only while listeners_ is changed, so concurrent register and remove calls do not race on
  // the set.
  std::mutex m_;
  // Application events a page listens to; Linux sends none of them.
  std::set<std::pair<std::string, std::uint32_t>> listeners_;
};

}  // namespace

ComponentPtr make_app_component() { return std::make_unique<AppComponent>(); }

}  // namespace vantorel::platform::components
