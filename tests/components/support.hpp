/*
 * Builds an application on the headless backend that holds the shell-open and file-system
 * components, the desktop bridge, fixed product values and the page's grants, then routes each
 * test call through the backend's invoke. ComponentBackend supplies the neutral built-in
 * components, so none of them needs a window. Components and the bridge are added to the builder
 * before build, and a failed build throws from the constructor. Calls default to the main window
 * and the headless origin. A call waits at most thirty seconds for its answer.
 */
#pragma once
// The application on the headless backend with the page's grants, the
// components that need no window, and the command dispatcher.
#include <chrono>
#include <memory>

#include "app/app.hpp"
#include "components/builtins.hpp"
#include "components/fs_component.hpp"
#include "components/shell_open.hpp"
#include "dispatcher.hpp"
#include "grants.hpp"
#include "headless/headless_backend.hpp"

namespace vantorel::testing {

// Supplies the neutral built-ins rather than the GTK ones, so the routing tests run without a
// display.
class ComponentBackend final : public platform::HeadlessBackend {
 public:
  std::vector<platform::ComponentPtr> builtin_components() override {
    return platform::components::neutral_builtin_components();
  }
};

class ComponentApp {
 public:
  // The opener is handed to ShellOpenComponent as the program it runs for plugin:shell|open.
  explicit ComponentApp(std::string opener = "xdg-open") {
    platform::Builder builder;
    builder.component(std::make_unique<platform::components::ShellOpenComponent>(std::move(opener)));
    builder.component(std::make_unique<platform::components::FsComponent>());
    desktop::install_bridge(builder);
    platform::AppContext ctx;
    ctx.product_name = "Vantorel";
    ctx.identifier = "com.vantorel.desktop";
    ctx.package.name = "Vantorel";
    ctx.package.major = 1;
    ctx.local_origins = {std::string(platform::kHeadlessOrigin)};
    ctx.grants = desktop::page_grants();
    backend_ = std::make_shared<ComponentBackend>();
    auto app = std::move(builder).build(backend_, std::move(ctx));
    // No App object can exist without a built application, so the constructor throws with the
    // builder's error text.
    if (!app) throw std::runtime_error(app.error());
    app_ = std::make_unique<platform::App>(std::move(*app));
  }

  Result<json> call(std::string command, json args = json::object(), std::string window = "main",
                    std::string origin = std::string(platform::kHeadlessOrigin)) {
    auto fut = backend_->invoke(std::move(command), std::move(args), std::move(window), std::move(origin));
    // A command that never answers turns into a "no answer" failure after thirty seconds instead
    // of blocking the test forever.
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no answer");
    return fut.get();
  }

  platform::AppHandle handle() const { return app_->handle(); }
  platform::HeadlessBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<ComponentBackend> backend_;
  std::unique_ptr<platform::App> app_;
};

}  // namespace vantorel::testing
