// Every way the start-up can fail, each with one fault injected into the same
// start-up code the shipped program runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "run.hpp"
#include "x_display.hpp"

namespace vantorel::testing {
namespace {

using desktop::StartupFault;

struct FaultCase {
  const char* name;
  StartupFault fault;
  bool needs_display;
  const char* stderr_pattern;  // a gtest death-test regex (POSIX extended)
};

class StartupFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One display for the whole binary. A death test's child runs the test body
// again in a fresh process; it finds the parent's display in the environment.
const char* display_name() {
  static const std::string name = [] {
    if (const char* d = std::getenv("VANTOREL_FAULT_TEST_DISPLAY")) return std::string(d);
    static XDisplay owned;  // stopped when this process exits
    setenv("VANTOREL_FAULT_TEST_DISPLAY", owned.name().c_str(), 1);
    return owned.name();
  }();
  return name.c_str();
}

void use_display(bool needed) {
  if (needed) {
    setenv("DISPLAY", display_name(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  } else {
    unsetenv("DISPLAY");
  }
  unsetenv("WAYLAND_DISPLAY");
}

TEST_P(StartupFaultTest, EndsWithStatus101AndItsReport) {
  const FaultCase& c = GetParam();
  use_display(c.needs_display);
  EXPECT_EXIT(desktop::run_with(c.fault), ::testing::ExitedWithCode(101), c.stderr_pattern);
}

const FaultCase kFaults[] = {
    {"state_registered_twice", StartupFault::manage_state_twice, false,
     "thread 'main' panicked at .*:[0-9]+:[0-9]+:\nstate for type 'vantorel::desktop::AppState' is already being "
     "managed"},
    {"context_thread_refused", StartupFault::refuse_context_thread, false,
     "thread 'main' panicked at .*run.cpp:[0-9]+:[0-9]+:\nunable to create thread with 8MiB stack: .*\\(os error "
     "[0-9]+\\)"},
    {"context_creation_fails", StartupFault::bad_version_text, false,
     "thread 'gen-app-context' panicked at .*app_context.cpp:[0-9]+:[0-9]+:\nfailed to parse the package version: "
     ".*\nthe generated application context failed during its creation\n$"},
    {"no_display_for_the_event_loop", StartupFault::none, false,
     "thread 'main' panicked at .*run.cpp:[0-9]+:[0-9]+:\nerror while running the application: runtime error: "
     "cannot open display"},
    {"component_setup_fails", StartupFault::failing_component_setup, true,
     "error while running the application: failed to initialize plugin `faulty`: set-up refused"},
    {"window_cannot_be_created", StartupFault::bad_window_address, true,
     "panicked at .*\nFailed to setup app: invalid page address for window main: .*\n"
     "thread 'main' panicked at .*\nFailed to setup app: "},
    {"app_icon_is_no_image", StartupFault::unreadable_app_icon, true, "panicked at .*\ncreating icon: "},
};

INSTANTIATE_TEST_SUITE_P(Faults, StartupFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupMemoryTest, ExhaustionReportsTheAllocationAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  use_display(false);
  EXPECT_EXIT(desktop::run_with(StartupFault::exhaust_memory), ::testing::KilledBySignal(SIGABRT),
              "^memory allocation of 1125899906842624 bytes failed\n$");
}

}  // namespace
}  // namespace vantorel::testing
