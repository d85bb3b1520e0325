#pragma once
// Components of the window shell ("shell", "dialog", "fs", and the built-in
// ones) and the page's permission grants for their commands.
#include <memory>
#include <string>
#include <string_view>

#include "app/page_call.hpp"
#include "base/result.hpp"

namespace vantorel::platform {

class AppHandle;

class Component {
 public:
  virtual ~Component() = default;
  // The part of "plugin:{name}|{command}" that addresses this component.
  virtual std::string name() const = 0;
  // Runs once in the build step, in the order the components were added. An
  // error ends the build with "failed to initialize plugin `{name}`: {error}".
  virtual Status setup(const AppHandle& app) {
    (void)app;
    return {};
  }
  // Script injected into every page at document start; empty for none.
  virtual std::string init_script() const { return {}; }
  // Takes the call if the component has `command` (then it answers it, at
  // once or later from any thread) and returns true; false leaves it unanswered.
  virtual bool handle(const std::string& command, PageCall& call, const AppHandle& app) = 0;
  // The page of window `window_label` has gone (navigated away or closed):
  // whatever it registered ends with it.
  virtual void page_gone(const std::string& window_label) { (void)window_label; }
};

using ComponentPtr = std::unique_ptr<Component>;

// Which component commands the page may call.
class Grants {
 public:
  virtual ~Grants() = default;
  // `command` is the whole name as the page sent it ("plugin:fs|read_dir");
  // `local` says whether the calling page is local content.
  virtual bool allows(std::string_view command, std::string_view window_label, std::string_view origin,
                      bool local) const = 0;
};

using GrantsPtr = std::shared_ptr<const Grants>;

}  // namespace vantorel::platform
