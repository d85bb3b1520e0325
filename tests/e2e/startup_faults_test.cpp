// Every way the start-up can fail, each with one fault injected into the same
// start-up code the shipped program runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "app/app.hpp"
#include "app_context.hpp"
#include "dispatcher.hpp"
#include "gtk/gtk_backend.hpp"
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

namespace vantorel::testing {
namespace {

// The build step creates no window: windows come with the event loop's ready event.
TEST(BuildStepTest, NoWindowExistsWhenTheBuildReturns) {
  use_display(true);
  platform::Builder builder;
  desktop::install_bridge(builder);
  auto context = desktop::make_app_context();
  ASSERT_TRUE(context);
  auto app = std::move(builder).build(platform::gtk::make_gtk_backend(), std::move(*context));
  ASSERT_TRUE(app) << app.error();
  GList* toplevels = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(toplevels), 0u);
  g_list_free(toplevels);
}

// Before main: SIGPIPE is ignored here, in every program that runs the start-up.
TEST(ProcessSetupTest, BrokenPipeSignalIsIgnored) {
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// Run in a copy of this binary started with 0, 1 and 2 closed: each must be open on /dev/null.
TEST(ProcessSetupTest, ClosedStandardStreamsChild) {
  if (!std::getenv("VANTOREL_CLOSED_STREAMS_CHILD")) GTEST_SKIP() << "only meaningful in the spawned copy";
  struct stat null_st = {};
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)
      std::_Exit(10 + fd);
  }
}

TEST(ProcessSetupTest, ClosedStandardStreamsAreReopenedOnDevNull) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VANTOREL_CLOSED_STREAMS_CHILD", "1", 1);
    close(0);
    close(1);
    close(2);
    execl("/proc/self/exe", "startup_faults_e2e_tests", "--gtest_filter=ProcessSetupTest.ClosedStandardStreamsChild",
          nullptr);
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 + the first descriptor that was not /dev/null opened for reading and writing";
}

}  // namespace
}  // namespace vantorel::testing
