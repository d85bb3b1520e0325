// Interactive shells on loopback: keystroke-to-echo latency through an idle
// shell, and streaming `cat` of a large file through the shell into events,
// against `ssh -tt host cat file` on the same server in the same run.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/events.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "fixtures/ssh_server.hpp"
#include "sessions/manager.hpp"
#include "sessions/shell_threads.hpp"

using namespace vantorel;
using sessions::SessionManager;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "shell_bench: %s\n", why.c_str());
  std::exit(1);
}

template <class T>
T run(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// The page: counts bytes and keeps the recent tail; optionally slow.
class Sink : public EventSink {
 public:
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
  bool wait_events_above(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return events_ > n; });
  }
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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  auto& srv = testing::SshServer::shared();
  set_log_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (auto c = SessionManager::connect_sync(srv.host(), srv.port(), srv.user(), srv.keys().ed25519, std::nullopt); !c)
    die(c.error());  // also records the host key for ssh below

  Runtime rt;
  SessionManager m;
  {
    auto c = SessionManager::connect_sync(srv.host(), srv.port(), srv.user(), srv.keys().ed25519, std::nullopt);
    if (!c) die(c.error());
    run(rt, [](SessionManager& m, sessions::SharedSession s) -> Task<void> {
      auto map = co_await m.sessions().lock();
      (*map)["bench"] = std::move(s);
    }(m, std::make_shared<PoisonMutex<sessions::SshSession>>(sessions::SshSession{
                std::move(c->connection), srv.host(), srv.user(), c->key_path_used, std::nullopt, srv.port()})));
  }
  auto sink = std::make_shared<Sink>();
  if (auto s = run(rt, m.open_shell(sink, "bench", 200, 50)); !s) die(s.error());

  // --- keystroke to echo -------------------------------------------------------
  // The terminal itself echoes each key at once in non-canonical mode.
  if (!run(rt, m.write_shell("bench", "stty -icanon; cat >/dev/null\n"))) die("write failed");
  std::this_thread::sleep_for(500ms);
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(keys));
  for (int i = 0; i < keys; ++i) {
    const auto before = sink->events();
    const auto t0 = Clock::now();
    if (!run(rt, m.write_shell("bench", "x"))) die("write failed");
    if (!sink->wait_events_above(before, 2s)) die("no echo");
    lat.push_back(secs_since(t0) * 1000.0);
  }
  (void)run(rt, m.write_shell("bench", "\x03"));  // ends cat
  std::this_thread::sleep_for(300ms);
  (void)run(rt, m.write_shell("bench", "stty icanon\n"));
  std::this_thread::sleep_for(300ms);

  // --- streaming ----------------------------------------------------------------
  const std::string dir = srv.scratch_dir();
  const std::string file = dir + "/stream.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    for (std::size_t n = 0; n < mib * 1024 * 1024; n += line.size()) out << line;
  }
  const double file_mb = static_cast<double>(mib * 1024 * 1024) / 1e6;
  const std::string ssh = fmt::format(
      "ssh -F /dev/null -tt -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile='{}/.ssh/known_hosts' "
      "-o IdentitiesOnly=yes -i '{}' -p {} {}@{} cat '{}' </dev/null >/dev/null 2>&1",
      srv.home(), srv.keys().ed25519, srv.port(), srv.user(), srv.host(), file);
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    sink->clear_tail();
    const auto bytes0 = sink->bytes();
    const auto t0 = Clock::now();
    if (!run(rt, m.write_shell("bench", fmt::format("cat '{}'; echo DONE$((1000+{}))\n", file, r)))) die("write");
    if (!sink->wait_tail(fmt::format("DONE{}", 1000 + r), 300s)) die("stream did not end");
    ours.push_back(secs_since(t0));
    if (sink->bytes() - bytes0 < mib * 1024 * 1024) die("output shorter than the file");
    const auto t1 = Clock::now();
    if (std::system(ssh.c_str()) != 0) die("ssh failed: " + ssh);
    theirs.push_back(secs_since(t1));
  }
  const double our_best = *std::min_element(ours.begin(), ours.end());
  const double ssh_best = *std::min_element(theirs.begin(), theirs.end());

  // --- a page that takes its events slowly --------------------------------------
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const long rss_before = ru.ru_maxrss;
  sink->set_delay(200us);
  sink->clear_tail();
  if (!run(rt, m.write_shell("bench", fmt::format("head -c 16777216 '{}'; echo SLOW$((1+1))\n", file)))) die("write");
  if (!sink->wait_tail("SLOW2", 600s)) die("slow stream did not end");
  getrusage(RUSAGE_SELF, &ru);
  sink->set_delay(0us);
  (void)run(rt, m.close_shell("bench"));
  while (sessions::running_shell_threads() > 0) std::this_thread::sleep_for(10ms);

  std::printf("shell bench (loopback, %d keys, %zu MiB, best of %d)\n", keys, mib, rounds);
  std::printf("  keystroke to echo        median %.3f ms  p99 %.3f ms  max %.3f ms\n", percentile(lat, 0.5),
              percentile(lat, 0.99), percentile(lat, 1.0));
  std::printf("  cat through the shell    %6.1f MB/s (%.2f s)\n", file_mb / our_best, our_best);
  std::printf("  ssh -tt host cat file    %6.1f MB/s (%.2f s)\n", file_mb / ssh_best, ssh_best);
  std::printf("  streaming = %.2f x ssh\n", ssh_best / our_best);
  std::printf("  slow page (200 us per event), 16 MiB: peak RSS %ld -> %ld KiB\n", rss_before, ru.ru_maxrss);
  return 0;
}
