#include "run.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "app/fatal.hpp"
#include "app_context.hpp"
#include "app_state.hpp"
#include "base/errors.hpp"
#include "base/unique_fd.hpp"
#include "components/fs_component.hpp"
#include "components/shell_open.hpp"
#include "dispatcher.hpp"
#include "gtk/components/dialog.hpp"
#include "gtk/gtk_backend.hpp"

namespace vantorel::desktop {

namespace {

constexpr std::size_t kContextStackBytes = 8u << 20;
// Linux keeps 15 characters of a thread's name.
constexpr const char* kContextThreadName = "gen-app-context";

struct ContextJob {
  ContextTexts texts;
  std::optional<platform::AppContext> context;  // empty when creation failed
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  ::pthread_setname_np(::pthread_self(), kContextThreadName);
  auto made = make_app_context(job->texts);
  if (made) {
    job->context = std::move(*made);
  } else {
    // A fatal error of this thread: reported here, then the thread ends and run() sees the failure.
    platform::report_fatal(made.error().message, made.error().where);
  }
  return nullptr;
}

// The context is made on a thread of its own with an 8 MiB stack; the main thread waits for it.
platform::AppContext create_context(StartupFault fault) {
  ContextJob job{{}, std::nullopt};
  if (fault == StartupFault::bad_version_text) job.texts.version = "1.0";
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  // A stack no system can map stands in for a refusal by the operating system.
  const std::size_t stack =
      fault == StartupFault::refuse_context_thread ? (std::size_t{1} << 62) : kContextStackBytes;
  int rc = ::pthread_attr_setstacksize(&attr, stack);
  pthread_t thread{};
  if (rc == 0) rc = ::pthread_create(&thread, &attr, context_thread_body, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) platform::fatal(fmt::format("unable to create thread with 8MiB stack: {}", os_error_text(rc)));
  ::pthread_join(thread, nullptr);
  if (!job.context) {
    (void)write_all(STDERR_FILENO, "the generated application context failed during its creation\n");
    std::_Exit(platform::kFatalExitStatus);
  }
  return std::move(*job.context);
}

// Stands in for a component whose set-up cannot succeed.
class FailingComponent final : public platform::Component {
 public:
  std::string name() const override { return "faulty"; }
  Status setup(const platform::AppHandle&) override { return fail("set-up refused"); }
  bool handle(const std::string&, platform::PageCall&, const platform::AppHandle&) override { return false; }
};

void* volatile g_unreachable_allocation = nullptr;

}  // namespace

void run() { run_with(StartupFault::none); }

void run_with(StartupFault fault) {
  if (fault == StartupFault::exhaust_memory) {
    volatile std::size_t huge = std::size_t{1} << 50;
    g_unreachable_allocation = new char[huge];
  }
  // The builder with the window shell's defaults.
  platform::Builder builder;
  // The shell-open, dialog and file-system components, in that order, with their defaults.
  builder.component(std::make_unique<platform::components::ShellOpenComponent>());
  builder.component(platform::gtk::components::make_dialog_component());
  builder.component(std::make_unique<platform::components::FsComponent>());
  if (fault == StartupFault::failing_component_setup) builder.component(std::make_unique<FailingComponent>());
  // AppState with the one SessionManager, then the command dispatcher.
  install_bridge(builder);
  if (fault == StartupFault::manage_state_twice) builder.manage(AppState{sessions::SessionManager::make()});
  // The compiled context, made on its own thread.
  platform::AppContext context = create_context(fault);
  if (fault == StartupFault::bad_window_address && !context.windows.empty()) context.windows[0].url = "http://[::1";
  if (fault == StartupFault::unreadable_app_icon) context.app_icon.assign({'n', 'o', ' ', 'i', 'c', 'o', 'n'});
  // The build step: no window exists when it returns.
  auto app = std::move(builder).build(platform::gtk::make_gtk_backend(), std::move(context));
  if (!app) platform::fatal(fmt::format("error while running the application: {}", app.error()));
  // The event loop; the process ends when it does.
  const int status = app->run();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vantorel::desktop
