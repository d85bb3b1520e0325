// Interactive shells on loopback: the CPU that 20 silent shells cost, against
// 20 idle `ssh -tt` clients; keystroke-to-echo latency through an idle shell;
// and streaming `cat` of a large file through the shell into events, against
// `ssh -tt host cat file` on the same server in the same run.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/events.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "fixtures/sessions.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"
#include "sessions/shell_threads.hpp"

using namespace vantorel;
using sessions::SessionManager;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// posix_spawnp below passes this environment on, so each ssh client inherits this process's
// environment.
extern char** environ;

using testing::run;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "shell_bench: %s\n", why.c_str());
  std::exit(1);
}

// The page: counts bytes and keeps the recent tail; optionally slow.
class Sink : public EventSink {
 public:
  // The delay is slept before the lock is taken, so a slow page holds back only the thread that
  // emits, not the readers. The tail is cut to its last 256 bytes, so marker searches stay short.
  // A marker split across two events is still found, because the tail joins them. notify_all wakes
  // both kinds of wait.
  bool emit(const std::string&, const json& payload) override {
    const std::string& text = payload["data"]["output"].get_ref<const std::string&>();
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    std::lock_guard lk(m_);
    ++events_;
    bytes_ += text.size();
    tail_ += text;
    if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
    cv_.notify_all();
    return true;
  }
  std::uint64_t events() {
    std::lock_guard lk(m_);
    return events_;
  }
  std::uint64_t bytes() {
    std::lock_guard lk(m_);
    return bytes_;
  }
  void clear_tail() {
    std::lock_guard lk(m_);
    tail_.clear();
  }
  // Returns true once more than n events have arrived in total, or false when the limit passes
  // first.
  bool wait_events_above(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return events_ > n; });
  }
  // Returns true once the needle appears in the last 256 bytes of output, or false when the limit
  // passes.
  bool wait_tail(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return tail_.find(needle) != std::string::npos; });
  }
  void set_delay(std::chrono::microseconds d) { delay_ = d; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t events_ = 0, bytes_ = 0;
  std::string tail_;
  std::chrono::microseconds delay_{0};
};

// The vector is taken by value, so sorting leaves the caller's copy alone. The index is p times
// the size, capped at the last element. With 1000 values, p 0.5 gives index 500, p 0.99 gives 990,
// and p 1.0 gives 1000, capped to 999, the maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A connection to the fixture's server under `id`, as ssh_connect leaves it.
void register_connection(Runtime& rt, SessionManager& m, testing::SshServer& srv, const std::string& id) {
  auto s = testing::open_session(srv);
  if (!s) die(s.error());
  testing::put_session(m, rt, id, std::move(*s));
}

// User plus system CPU seconds of this process.
double own_cpu() {
  // RUSAGE_SELF covers every thread of this process, so the shells' reader threads count too.
  // Seconds and microseconds are summed apart and then joined.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU seconds of another process, from /proc.
double cpu_of(pid_t pid) {
  // The command name in the second field sits in parentheses and may itself hold spaces or ')'. So
  // parsing starts after the last ')', where field 3 begins. Fields 14 and 15 are utime and stime
  // in clock ticks, and sysconf(_SC_CLK_TCK) turns ticks into seconds. An unreadable file gives
  // empty text and 0.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Arguments: keystrokes to time (1000), MiB of the streamed file (64), and streaming rounds (3).
  const int keys = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  auto& srv = testing::SshServer::shared();
  set_log_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  // This must come before the ssh clients below, which run with StrictHostKeyChecking=yes against
  // that known_hosts file.
  if (auto c = SessionManager::connect_sync({srv.host(), srv.port(), srv.user(), srv.keys().ed25519, std::nullopt});
      !c)
    die(c.error());  // also records the host key for ssh below

  Runtime rt;
  SessionManager m;
  register_connection(rt, m, srv, "bench");
  auto sink = std::make_shared<Sink>();
  // The "bench" shell sends its events to sink. It is used later for the keystroke and streaming
  // parts and stays open, idle, during the silent-shell window.
  if (auto s = run(rt, m.open_shell(sink, "bench", 200, 50)); !s) die(s.error());

  // --- silent shells ------------------------------------------------------------
  // Shells under other ids borrow the credentials of "main-connection".
  register_connection(rt, m, srv, "main-connection");
  // 20 silent shells here are matched by the same number of ssh clients below.
  constexpr int kSilent = 20;
  const auto idle_window = 10s;
  auto quiet = std::make_shared<Sink>();
  for (int i = 0; i < kSilent; ++i)
    if (auto s = run(rt, m.open_shell(quiet, fmt::format("silent{}", i), 80, 24)); !s) die(s.error());
  // Prompts arriving late would count as activity in the idle window.
  std::this_thread::sleep_for(1s);  // the last prompts have arrived
  // This is the CPU of the whole process over 10 s, so it covers all the silent shells plus the
  // idle "bench" shell.
  const double cpu0 = own_cpu();
  std::this_thread::sleep_for(idle_window);
  const double our_idle = own_cpu() - cpu0;
  // The silent shells are closed before the ssh clients start, so they add nothing to the peers'
  // window.
  for (int i = 0; i < kSilent; ++i) (void)run(rt, m.close_shell(fmt::format("silent{}", i)));

  // The same number of OpenSSH clients, each with a terminal and nothing typed.
  std::vector<pid_t> peers;
  std::vector<int> peer_inputs;
  const std::string port = std::to_string(srv.port());
  const std::string known = "UserKnownHostsFile=" + srv.home() + "/.ssh/known_hosts";
  const std::string login = srv.user() + "@" + srv.host();
  // Each client reads its stdin from a pipe whose write end this process keeps open. The client
  // therefore sees no end of input and stays logged in with nothing typed.
  for (int i = 0; i < kSilent; ++i) {
    int in[2];
    if (pipe(in) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The child drops its copy of the write end, so only this process holds the pipe open.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"ssh",       "-F",
                                     "/dev/null", "-tt",
                                     "-o",        "BatchMode=yes",
                                     "-o",        "StrictHostKeyChecking=yes",
                                     "-o",        known,
                                     "-o",        "IdentitiesOnly=yes",
                                     "-i",        srv.keys().ed25519,
                                     "-p",        port,
                                     login};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ssh", &fa, nullptr, argv.data(), environ) != 0) die("cannot start ssh");
    posix_spawn_file_actions_destroy(&fa);
    // This process keeps only the write end; closing it later gives the client end of input.
    close(in[0]);
    peers.push_back(pid);
    peer_inputs.push_back(in[1]);
  }
  // Three seconds for every client to log in before the window starts.
  std::this_thread::sleep_for(3s);  // logged in and quiet
  double peer0 = 0, peer1 = 0;
  // Only the ssh client processes are summed, read from /proc before and after the same 10 s
  // window; the server side is in neither figure.
  for (pid_t pid : peers) peer0 += cpu_of(pid);
  std::this_thread::sleep_for(idle_window);
  for (pid_t pid : peers) peer1 += cpu_of(pid);
  // End of input first, then SIGTERM, and each client is reaped so none is left behind.
  for (int fd : peer_inputs) close(fd);
  for (pid_t pid : peers) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  const double peer_idle = peer1 - peer0;

  // --- keystroke to echo -------------------------------------------------------
  // The terminal itself echoes each key at once in non-canonical mode.
  if (!run(rt, m.write_shell("bench", "stty -icanon; cat >/dev/null\n"))) die("write failed");
  // Time for stty and cat to start before the first key is sent.
  std::this_thread::sleep_for(500ms);
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(keys));
  for (int i = 0; i < keys; ++i) {
    // The latency runs until at least one new output event arrives after the write. A key without
    // any event within 2 s ends the run.
    const auto before = sink->events();
    const auto t0 = Clock::now();
    if (!run(rt, m.write_shell("bench", "x"))) die("write failed");
    if (!sink->wait_events_above(before, 2s)) die("no echo");
    lat.push_back(secs_since(t0) * 1000.0);
  }
  (void)run(rt, m.write_shell("bench", "\x03"));  // ends cat
  // The pauses let Ctrl-C reach cat and the shell prompt return before the next line is written.
  std::this_thread::sleep_for(300ms);
  (void)run(rt, m.write_shell("bench", "stty icanon\n"));
  std::this_thread::sleep_for(300ms);

  // --- streaming ----------------------------------------------------------------
  const std::string dir = srv.scratch_dir();
  const std::string file = dir + "/stream.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line;
    // i % 26 cycles a to z, so a line is 99 letters plus a newline, 100 bytes. Lines are written
    // until at least mib MiB is reached. For 64 MiB (67,108,864 bytes) that is 671,089 lines,
    // 67,108,900 bytes.
    for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    for (std::size_t n = 0; n < mib * 1024 * 1024; n += line.size()) out << line;
  }
  // MB here is decimal: 64 MiB is 67.1 MB.
  const double file_mb = static_cast<double>(mib * 1024 * 1024) / 1e6;
  // -tt gives ssh a remote terminal, so its cat passes through a pty as the shell's does. Its
  // output is discarded, so only the elapsed time counts.
  const std::string ssh = fmt::format(
      "ssh -F /dev/null -tt -o BatchMode=yes -o StrictHostKeyChecking=yes -o "
      "UserKnownHostsFile='{}/.ssh/known_hosts' "
      "-o IdentitiesOnly=yes -i '{}' -p {} {}@{} cat '{}' </dev/null >/dev/null 2>&1",
      srv.home(), srv.keys().ed25519, srv.port(), srv.user(), srv.host(), file);
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    sink->clear_tail();
    const auto bytes0 = sink->bytes();
    const auto t0 = Clock::now();
    // The shell expands $((1000+r)) only when it runs echo. The echoed command line shows
    // "DONE$((1000+0))", and only the real output contains DONE1000 for r = 0. So the wait ends
    // after cat has finished.
    if (!run(rt, m.write_shell("bench", fmt::format("cat '{}'; echo DONE$((1000+{}))\n", file, r)))) die("write");
    if (!sink->wait_tail(fmt::format("DONE{}", 1000 + r), 300s)) die("stream did not end");
    ours.push_back(secs_since(t0));
    // Output may be longer than the file, for the echoed command, the marker and the terminal's
    // line endings, but never shorter.
    if (sink->bytes() - bytes0 < mib * 1024 * 1024) die("output shorter than the file");
    const auto t1 = Clock::now();
    if (std::system(ssh.c_str()) != 0) die("ssh failed: " + ssh);
    theirs.push_back(secs_since(t1));
  }
  // The fastest round is taken for each side, not the median.
  const double our_best = *std::min_element(ours.begin(), ours.end());
  const double ssh_best = *std::min_element(theirs.begin(), theirs.end());

  // --- a page that takes its events slowly --------------------------------------
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is the peak resident size in KiB so far. Comparing it before and after the slow
  // stream shows how far the process grows while a slow page holds back delivery.
  const long rss_before = ru.ru_maxrss;
  // 200 µs per event.
  sink->set_delay(200us);
  sink->clear_tail();
  // head -c 16777216 sends 16 MiB. SLOW$((1+1)) prints SLOW2, with the same echo trick as DONE.
  if (!run(rt, m.write_shell("bench", fmt::format("head -c 16777216 '{}'; echo SLOW$((1+1))\n", file)))) die("write");
  if (!sink->wait_tail("SLOW2", 600s)) die("slow stream did not end");
  getrusage(RUSAGE_SELF, &ru);
  sink->set_delay(0us);
  (void)run(rt, m.close_shell("bench"));
  while (sessions::running_shell_threads() > 0) std::this_thread::sleep_for(10ms);

  std::printf("shell bench (loopback, %d keys, %zu MiB, best of %d)\n", keys, mib, rounds);
  std::printf("  %d silent shells, 10 s   %.3f s CPU  (%d idle ssh -tt clients: %.3f s)\n", kSilent, our_idle,
              kSilent, peer_idle);
  std::printf("  keystroke to echo        median %.3f ms  p99 %.3f ms  max %.3f ms\n", percentile(lat, 0.5),
              percentile(lat, 0.99), percentile(lat, 1.0));
  std::printf("  cat through the shell    %6.1f MB/s (%.2f s)\n", file_mb / our_best, our_best);
  std::printf("  ssh -tt host cat file    %6.1f MB/s (%.2f s)\n", file_mb / ssh_best, ssh_best);
  // Above 1 means the shell streams faster than ssh -tt cat.
  std::printf("  streaming = %.2f x ssh\n", ssh_best / our_best);
  std::printf("  slow page (200 us per event), 16 MiB: peak RSS %ld -> %ld KiB\n", rss_before, ru.ru_maxrss);
  return 0;
}
