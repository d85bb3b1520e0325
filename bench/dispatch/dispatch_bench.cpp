// Dispatch overhead through the headless route: calls per second and the
// latency of one call for a command that fails in decoding, and the caller's
// time per call while 64 ssh_connect calls hang on a silent server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "headless_app.hpp"

using namespace vantorel;
using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Counter {
  std::mutex m;
  std::condition_variable cv;
  long left = 0;
  void done() {
    std::lock_guard lk(m);
    if (--left == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [this] { return left == 0; });
  }
};

// Pipelined: the caller enters every call, then waits for every answer.
void throughput(desktop::HeadlessApp& app, long calls, const char* label) {
  Counter c;
  c.left = calls;
  std::vector<double> enter;
  enter.reserve(static_cast<size_t>(calls));
  const auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) {
    const auto a = Clock::now();
    app.backend().invoke("ssh_connect", json::object(), [&c](Result<json>) { c.done(); });
    enter.push_back(us(Clock::now() - a));
  }
  const auto entered = Clock::now();
  c.wait();
  const auto t1 = Clock::now();
  std::sort(enter.begin(), enter.end());
  std::printf("%s: %ld calls in %.1f ms: %.0f calls/s; caller %.2f us/call (median %.2f, p99 %.2f, max %.1f)\n",
              label, calls, us(t1 - t0) / 1000, calls / (us(t1 - t0) / 1e6), us(entered - t0) / calls,
              enter[enter.size() / 2], enter[enter.size() * 99 / 100], enter.back());
}

// One call at a time: from entering it to its answer.
void latency(desktop::HeadlessApp& app, int calls) {
  std::vector<double> rt;
  rt.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto a = Clock::now();
    app.call("ssh_connect", json::object());
    rt.push_back(us(Clock::now() - a));
  }
  std::sort(rt.begin(), rt.end());
  std::printf("latency of one call (%d sequential): median %.1f us, p99 %.1f us, max %.1f us\n", calls,
              rt[rt.size() / 2], rt[rt.size() * 99 / 100], rt.back());
}

}  // namespace

int main() {
  set_log_fd(STDERR_FILENO);
  desktop::HeadlessApp app;
  throughput(app, 10000, "warm-up");
  throughput(app, 100000, "idle");
  latency(app, 20000);

  // A server that accepts connections and never says a word: each ssh_connect
  // waits in its handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1024);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  Counter hanging;
  hanging.left = 64;
  std::vector<double> enter;
  for (int i = 0; i < 64; ++i) {
    const auto a = Clock::now();
    app.backend().invoke("ssh_connect",
                         {{"sessionId", "hang" + std::to_string(i)},
                          {"config", {{"host", "127.0.0.1"}, {"port", port}, {"username", "u"}, {"password", "p"}}}},
                         [&hanging](Result<json>) { hanging.done(); });
    enter.push_back(us(Clock::now() - a));
  }
  std::sort(enter.begin(), enter.end());
  std::printf("entering 64 ssh_connect calls: median %.2f us, max %.1f us per call\n", enter[32], enter.back());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them reach the handshake
  throughput(app, 100000, "with 64 ssh_connect in flight");
  latency(app, 20000);
  {
    std::lock_guard lk(hanging.m);
    std::printf("ssh_connect calls still open: %ld of 64\n", hanging.left);
  }
  ::close(listener);  // the queued connections are reset and the calls fail
  hanging.wait();
  std::fflush(stdout);
  std::_Exit(0);
}
