// "app": what the page may ask about the application.
#include <fmt/core.h>

#include <mutex>
#include <set>

#include "app/app.hpp"
#include "components/builtins.hpp"
#include "components/call_args.hpp"

namespace vantorel::platform::components {

namespace {

class AppComponent final : public Component {
 public:
  std::string name() const override { return "app"; }
  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    const AppContext& ctx = app.context();
    const Responder& r = call.responder;
    if (command == "name") return r.resolve(ctx.package.name), true;
    if (command == "version")
      return r.resolve(fmt::format("{}.{}.{}", ctx.package.major, ctx.package.minor, ctx.package.patch)), true;
    if (command == "identifier") return r.resolve(ctx.identifier), true;
    // Run from the build tree, not from an installed package.
    if (command == "bundle_type") return r.resolve(nullptr), true;
    if (command == "shell_version") return r.resolve(std::string(kShellVersion)), true;
    if (command == "register_listener" || command == "remove_listener") {
      CallArgs args(command, call.args);
      auto event = args.string("event");
      if (!event) return r.reject(event.error()), true;
      auto handler = args.rid("handler");
      if (!handler) return r.reject(handler.error()), true;
      std::lock_guard lk(m_);
      if (command == "register_listener")
        listeners_.insert({*event, *handler});
      else
        listeners_.erase({*event, *handler});
      return r.resolve(nullptr), true;
    }
    return false;
  }

 private:
  std::mutex m_;
  // Application events a page listens to; Linux sends none of them.
  std::set<std::pair<std::string, std::uint32_t>> listeners_;
};

}  // namespace

ComponentPtr make_app_component() { return std::make_unique<AppComponent>(); }

}  // namespace vantorel::platform::components
