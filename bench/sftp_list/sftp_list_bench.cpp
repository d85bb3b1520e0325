// Listing a directory of 20,000 entries on loopback: SessionManager::sftp_list_dir
// on an open connection (and with the page's JSON built from it) against
// OpenSSH's `sftp -b` running `ls -1` on the same directory of the same server.
// sftp has to log in first, so its login alone (a batch of `pwd`) is measured
// too and taken off.
#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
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

// Each call is timed alone, and the times are sorted. With an odd number of runs the middle one is
// returned: 9 runs give index 4. With an even number the two middle ones are averaged. runs must
// be at least 1.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return runs % 2 ? ms[runs / 2] : (ms[runs / 2 - 1] + ms[runs / 2]) / 2;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sftp_list_bench: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const int entries = argc > 2 ? std::atoi(argv[2]) : 20000;
  auto& srv = testing::SshServer::shared();
  const std::string key = srv.keys().ed25519;
  // Log output goes to /dev/null so it neither costs time in the measured calls nor mixes with the
  // printed table.
  set_log_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));

  const std::string dir = srv.scratch_dir();
  // seq 0 to entries-1 with 'entry-%05g' gives entry-00000 to entry-19999 for 20,000 entries, and
  // xargs touch creates them as empty files in the scratch directory.
  if (srv.run_as_user(fmt::format("cd '{}' && seq -f 'entry-%05g' 0 {} | xargs touch", dir, entries - 1)) != 0)
    die("could not build the directory");

  Runtime rt;
  SessionManager m;
  // One login for the whole run: every list_once and list_json_once reuses this "bench"
  // connection, so their times hold no login.
  if (auto ok = testing::run(rt, m.connect("bench", {srv.host(), srv.port(), srv.user(), key, std::nullopt})); !ok)
    die(ok.error());

  std::size_t listed = 0;
  auto list_once = [&] {
    auto r = testing::run(rt, m.sftp_list_dir("bench", dir));
    if (!r) die(r.error());
    // The size of the last listing is kept only for the count in the printed header.
    listed = r->size();
  };
  // The same listing, plus building the {files, success} JSON and dumping it to text, as the page
  // receives it. The emptiness check keeps the dump from being dropped as unused work.
  auto list_json_once = [&] {
    auto r = testing::run(rt, m.sftp_list_dir("bench", dir));
    if (!r) die(r.error());
    json files = json::array();
    for (const auto& e : *r) files.push_back(e.to_json());
    std::string text = json{{"files", std::move(files)}, {"success", true}}.dump();
    if (text.empty()) die("empty answer");
  };

  // The pid in the names keeps two runs at once from writing each other's batch files.
  const std::string batch_ls = fmt::format("/tmp/sftp-list-bench-{}-ls.batch", getpid());
  const std::string batch_pwd = fmt::format("/tmp/sftp-list-bench-{}-pwd.batch", getpid());
  std::ofstream(batch_ls) << "ls -1 " << dir << "\n";
  std::ofstream(batch_pwd) << "pwd\n";
  // -F /dev/null ignores any user ssh config, and the known_hosts file in the server's home pins
  // its host key. Output is discarded, so only the time of the whole sftp process counts.
  auto sftp_cmd = [&](const std::string& batch) {
    return fmt::format(
        "sftp -F /dev/null -q -o BatchMode=yes -o StrictHostKeyChecking=yes -o "
        "UserKnownHostsFile='{}/.ssh/known_hosts' "
        "-o IdentitiesOnly=yes -i '{}' -P {} -b '{}' {}@{} </dev/null >/dev/null 2>&1",
        srv.home(), key, srv.port(), batch, srv.user(), srv.host());
  };
  const std::string sftp_ls = sftp_cmd(batch_ls);
  const std::string sftp_pwd = sftp_cmd(batch_pwd);
  auto sftp_ls_once = [&] {
    if (std::system(sftp_ls.c_str()) != 0) die("sftp failed: " + sftp_ls);
  };
  auto sftp_pwd_once = [&] {
    if (std::system(sftp_pwd.c_str()) != 0) die("sftp failed: " + sftp_pwd);
  };
  auto connect_once = [&] {
    // Each call makes a fresh login, to set against sftp's own login measured by the pwd batch.
    auto r = SessionManager::connect_sync({srv.host(), srv.port(), srv.user(), key, std::nullopt});
    if (!r) die(r.error());
  };

  // One untimed listing each way first, so the first run's costs (directory reads on the server,
  // caches) stay out of the medians.
  list_once();
  sftp_ls_once();
  const double list_ms = median_ms(runs, list_once);
  const double json_ms = median_ms(runs, list_json_once);
  const double connect_ms = median_ms(runs, connect_once);
  const double sftp_ls_ms = median_ms(runs, sftp_ls_once);
  const double sftp_pwd_ms = median_ms(runs, sftp_pwd_once);
  // sftp's listing alone is the ls batch minus the pwd batch. The result is floored at 0.001 ms so
  // the ratios below never divide by zero or a negative. For example, 120 ms minus 118 ms gives 2
  // ms.
  const double sftp_list_ms = std::max(sftp_ls_ms - sftp_pwd_ms, 0.001);

  std::printf("median of %d runs, %zu entries, loopback\n", runs, listed);
  std::printf("  sftp_list_dir on an open connection          %8.1f ms\n", list_ms);
  std::printf("  sftp_list_dir + the page's JSON text         %8.1f ms\n", json_ms);
  std::printf("  sftp -b 'ls -1' (login included)             %8.1f ms\n", sftp_ls_ms);
  std::printf("  sftp -b 'pwd'   (login alone)                %8.1f ms\n", sftp_pwd_ms);
  std::printf("  sftp listing alone (difference)              %8.1f ms\n", sftp_list_ms);
  std::printf("  connect_sync (one login)                     %8.1f ms\n", connect_ms);
  // Below 1.00 means sftp_list_dir lists faster than sftp once sftp's login is taken off.
  std::printf("  ratio listing: sftp_list_dir / sftp           %7.2f (goal <= 1.00)\n", list_ms / sftp_list_ms);
  std::printf("  ratio with login: (connect + list) / sftp ls  %7.2f\n", (connect_ms + list_ms) / sftp_ls_ms);
  // The batch files are removed only on this path; die() exits without removing them.
  std::remove(batch_ls.c_str());
  std::remove(batch_pwd.c_str());
  return 0;
}
