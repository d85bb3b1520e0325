// Time to an authenticated session on loopback: one connect_sync, the two
// parallel connections of SessionManager::connect, and OpenSSH's
// `ssh -o BatchMode=yes host true` against the same server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"

using namespace vantorel;
using sessions::SessionManager;
using Clock = std::chrono::steady_clock;

namespace {

double ms_of(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "connect_bench: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  auto& srv = testing::SshServer::shared();
  const std::string key = srv.keys().ed25519;
  // The bench measures connections, not diagnostic output.
  set_log_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));

  auto sync_once = [&] {
    auto r = SessionManager::connect_sync({srv.host(), srv.port(), srv.user(), key, std::nullopt});
    if (!r) die(r.error());
  };
  sync_once();  // records the host key; later runs only check it

  Runtime rt;
  SessionManager m;
  auto session_once = [&] {
    auto r = testing::run(rt, m.connect("bench", {srv.host(), srv.port(), srv.user(), key, std::nullopt}));
    if (!r) die(r.error());
  };
  const std::string ssh = fmt::format(
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile='{}/.ssh/known_hosts' "
      "-o IdentitiesOnly=yes -i '{}' -p {} {}@{} true </dev/null >/dev/null 2>&1",
      srv.home(), key, srv.port(), srv.user(), srv.host());
  auto ssh_once = [&] {
    if (std::system(ssh.c_str()) != 0) die("ssh failed: " + ssh);
  };

  session_once();
  ssh_once();
  // The floor for two parallel connections on this machine: two plain
  // threads, no runtime and no registry.
  auto two_threads_once = [&] {
    std::thread a(sync_once), b(sync_once);
    a.join();
    b.join();
  };
  // Interleaved, so that all of them see the same load on a shared machine.
  std::vector<double> sync_runs, connect_runs, threads_runs, ssh_runs;
  for (int i = 0; i < runs; ++i) {
    sync_runs.push_back(ms_of(sync_once));
    connect_runs.push_back(ms_of(session_once));
    threads_runs.push_back(ms_of(two_threads_once));
    ssh_runs.push_back(ms_of(ssh_once));
  }
  const double sync_ms = median(sync_runs), connect_ms = median(connect_runs), ssh_ms = median(ssh_runs);
  const double threads_ms = median(threads_runs);
  std::printf("median of %d runs, ed25519 key file, loopback\n", runs);
  std::printf("  connect_sync (one connection)          %7.1f ms\n", sync_ms);
  std::printf("  SessionManager::connect (two, parallel) %7.1f ms  = %.2f x connect_sync (target <= 1.30)\n",
              connect_ms, connect_ms / sync_ms);
  std::printf("  two connect_sync on two threads         %7.1f ms  = %.2f x connect_sync\n", threads_ms,
              threads_ms / sync_ms);
  std::printf("  ssh -o BatchMode=yes host true          %7.1f ms  connect = %.2f x ssh\n", ssh_ms,
              connect_ms / ssh_ms);
  return 0;
}
