// A blocking pool that cannot get a thread from the system: that one call
// fails with the OS text and the process goes on. Runs in a forked child
// whose user may start no more threads; its own binary, so the child's pool
// starts with no threads of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "../fixtures/forked_child.hpp"
#include "../fixtures/test_support.hpp"
#include "base/runtime.hpp"

namespace {
using namespace vantorel;

using vantorel::testing::run;

std::string answer(const Result<int>& r) { return r ? std::to_string(*r) : r.error(); }

// What the child saw, one line per step.
std::string child_steps() {
  // Root is not held to RLIMIT_NPROC.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "cannot drop root\n";
  Runtime rt(1);
  rlimit old{};
  ::getrlimit(RLIMIT_NPROC, &old);
  rlimit none = old;
  none.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "cannot lower the limit\n";
  std::string out;
  auto job = [] { return 42; };
  out += "refused: " + answer(run(rt, blocking(job))) + "\n";
  auto detached = detach_blocking([] {});
  out += "detached: " + (detached ? std::string("ok") : detached.error()) + "\n";
  ::setrlimit(RLIMIT_NPROC, &old);
  out += "after: " + answer(run(rt, blocking(job))) + "\n";
  return out;
}

TEST(BlockingPoolRefusal, RefusedThreadFailsOnlyThatCall) {
  const auto child = vantorel::testing::output_of_child(child_steps);
  EXPECT_TRUE(child.exited_cleanly()) << "child ended with wait status " << child.wait_status;
  const std::string& got = child.text;
  EXPECT_EQ(got,
            "refused: Resource temporarily unavailable (os error 11)\n"
            "detached: Resource temporarily unavailable (os error 11)\n"
            "after: 42\n");
}

}  // namespace
