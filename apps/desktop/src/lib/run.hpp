#pragma once
// The start-up of the desktop application.
#include <string>

namespace vantorel::desktop {

// Builds the application on the window shell and runs its event loop on the
// calling (main) thread. Never returns: the process ends from inside with
// status 0 when the last window closes, or 101 after a fatal error.
[[noreturn]] void run();

// One fault for the start-up tests to inject; the shipped program uses none.
enum class StartupFault {
  none,
  exhaust_memory,           // an allocation the system cannot satisfy
  manage_state_twice,       // AppState registered a second time
  refuse_context_thread,    // the operating system refuses the context thread
  bad_version_text,         // the context's version text does not parse
  failing_component_setup,  // a component whose set-up fails in the build step
  bad_window_address,       // the window "main" cannot be created
  unreadable_app_icon,      // the application icon bytes are no image
};

[[noreturn]] void run_with(StartupFault fault);

}  // namespace vantorel::desktop
