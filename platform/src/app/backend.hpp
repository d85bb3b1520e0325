#pragma once
// What a window shell backend provides: gtk (the real window) or headless
// (tests and the bridge harness).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/component.hpp"
#include "app/page_call.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace vantorel::platform {

class App;
class AppHandle;

// Enters one page call into the application's route. Holds the application
// weakly: once it is gone, calls are dropped.
using RouteFn = std::function<void(PageCall)>;
// Tells the application that the page of a window has gone; weak like RouteFn.
using PageGoneFn = std::function<void(const std::string& window_label)>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Build step, before any component is set up: event loop, menu and the
  // like. Errors are returned as the window shell's own text. A backend keeps
  // app.router(), never an AppHandle (that would keep the app alive forever).
  virtual Status build(App& app) = 0;
  // The window shell's own components (window, event, path ...), set up
  // before the ones the builder holds.
  virtual std::vector<ComponentPtr> builtin_components() { return {}; }
  // Hands one event to every listener of every page, in emission order; any
  // thread. False when it could not be handed over.
  virtual bool emit(const std::string& event, const json& payload) = 0;
  // Runs the event loop on the calling thread until the application quits;
  // returns the exit status.
  virtual int run(App& app) = 0;
};

using BackendPtr = std::shared_ptr<Backend>;

}  // namespace vantorel::platform
