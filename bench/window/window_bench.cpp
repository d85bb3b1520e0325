// Page bridge throughput and latency in the real WebKitGTK window under Xvfb:
// events per second into a page listener for 8 KiB "ssh:terminal-data"
// chunks (shaped as the shells emit them), and the round trip of one invoke.
#include <fmt/core.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app_context.hpp"
#include "gtk/gtk_backend.hpp"
#include "page_server.hpp"
#include "web_processes.hpp"
#include "x_display.hpp"

using namespace vantorel;

namespace {

// 2000 pings are timed as 200 groups of 10, so the page's median is entry 100 and its p99 entry
// 198 of the sorted group times.
constexpr int kPings = 2000;
constexpr int kEvents = 20000;
// 20000 events of 8192 bytes carry 163,840,000 bytes of output text, which is 156.25 MiB.
constexpr int kChunk = 8192;
constexpr double kGoalMiBs = 40;     // above a page terminal's parse rate (~30 MB/s)
constexpr double kGoalMedianMs = 1;  // one invoke's round trip

// The page script runs the ping phase, then the flood phase, and sends both figures in one
// "result" report. PINGS, EVENTS and CHUNK are filled from the constants above. The listener is in
// place before bench_flood is invoked, so no event can arrive unheard.
const char* kScenario = R"JS(
(async () => {
  // The page's clock is coarse (about 1 ms): time groups of 10 calls in a row.
  const ping = [];
  for (let g = 0; g < PINGS / 10; g++) {
    const t0 = performance.now();
    for (let i = 0; i < 10; i++) await window.vantorel.invoke("bench_ping", {});
    ping.push((performance.now() - t0) / 10);
  }
  ping.sort((a, b) => a - b);
  let n = 0, bytes = 0, done;
  const finished = new Promise((r) => (done = r));
  await window.vantorel.listen("ssh:terminal-data", (ev) => {
    n++;
    bytes += ev.payload.data.output.length;
    if (n === EVENTS) done();
  });
  const t0 = performance.now();
  await window.vantorel.invoke("bench_flood", { count: EVENTS, bytes: CHUNK });
  await finished;
  const secs = (performance.now() - t0) / 1000;
  report("result", {
    median_ms: ping[ping.length >> 1],
    p99_ms: ping[Math.floor(ping.length * 0.99)],
    events_per_s: n / secs,
    mib_per_s: bytes / secs / 1048576,
  });
})().catch((e) => report("result", { error: String(e) }));
)JS";

std::string scenario() {
  return testing::with_numbers(kScenario, {{"PINGS", kPings}, {"EVENTS", kEvents}, {"CHUNK", kChunk}});
}

bool bench_handler(platform::PageCall& call, const platform::AppHandle& app) {
  // Copied so the job posted below can resolve the call after this function has returned.
  platform::Responder r = call.responder;
  if (call.command == "bench_ping") {
    // The same hop as a command: main thread, a runtime worker, back.
    boost::asio::post(platform::task_runtime().io(), [r] { r.resolve(nullptr); });
    return true;
  }
  if (call.command == "bench_flood") {
    const int count = call.args.value("count", 0);
    // One chunk of "bytes" 'x' characters, sent in every event; a missing count or size gives 0.
    const std::string text(static_cast<std::size_t>(call.args.value("bytes", 0)), 'x');
    // Emitting from a thread of its own lets bench_flood be answered at once, so the page's timer
    // covers the delivery of the events rather than the call itself.
    std::thread([app, count, text] {
      for (int i = 0; i < count; ++i) {
        platform::AppHandle h = app;
        h.emit("ssh:terminal-data", json{{"sessionId", "bench"}, {"data", json{{"raw", text}, {"output", text}}}});
      }
    }).detach();
    r.resolve(nullptr);
    return true;
  }
  return false;
}

// CPU seconds (user + system) of one process so far.
double cpu_seconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Counting starts at field 3 (the state), just after the name in parentheses; fields 14 and 15
  // are user and system time in clock ticks. At 100 ticks per second, 250 and 50 ticks give 3.0 s,
  // and an unreadable stat gives 0.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU the web processes this program started have used.
double web_process_cpu_seconds() {
  double total = 0;
  // Sums only the web processes still listed under /proc at the moment of the call.
  for (const auto& pid : bench::own_web_processes()) total += cpu_seconds(pid);
  return total;
}

}  // namespace

int main() {
  testing::XDisplay display;
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  testing::PageServer server(scenario());

  auto context = desktop::make_app_context({});
  if (!context) {
    fmt::print(stderr, "context: {}\n", context.error().message);
    return 1;
  }
  platform::Builder builder;
  builder.invoke_handler(bench_handler);
  auto app = std::move(builder).build(platform::gtk::make_gtk_backend(), std::move(*context));
  if (!app) {
    fmt::print(stderr, "build: {}\n", app.error());
    return 1;
  }
  std::thread([&server, &display] {
    auto r = server.wait_report("result", std::chrono::minutes(5));
    if (!r || r->contains("error")) {
      fmt::print("window bench failed: {}\n", r ? r->dump() : "no result");
      std::fflush(stdout);
      display.stop();
      std::_Exit(1);
    }
    // Read after the result, so both figures cover the ping and flood phases together.
    const double own_cpu = cpu_seconds("self"), web_cpu = web_process_cpu_seconds();
    // A ratio of 1 or more meets the throughput goal: 50 MiB/s against 40 gives 1.25. For the
    // median, a ratio below 1 meets it.
    const double mib = (*r)["mib_per_s"], median = (*r)["median_ms"], p99 = (*r)["p99_ms"];
    fmt::print(
        "events into a page listener ({} x {} B chunks): {:.0f} events/s, {:.1f} MiB/s "
        "(goal {} MiB/s: ratio {:.2f})\n",
        kEvents, kChunk, (*r)["events_per_s"].get<double>(), mib, kGoalMiBs, mib / kGoalMiBs);
    fmt::print(
        "invoke round trip ({} calls, per call in groups of 10): median {:.3f} ms, p99 {:.3f} ms (goal median < {} "
        "ms: ratio {:.2f})\n",
        kPings, median, p99, kGoalMedianMs, median / kGoalMedianMs);
    // Example: 3 s of CPU over 156.25 MiB is 19.2 ms per MiB.
    const double total_mib = static_cast<double>(kEvents) * kChunk / 1048576;
    fmt::print(
        "CPU for the whole run (both phases): this process {:.2f} s, web process {:.2f} s "
        "({:.1f} ms per MiB of terminal data)\n",
        own_cpu, web_cpu, (own_cpu + web_cpu) * 1000 / total_mib);
    std::fflush(stdout);
    display.stop();
    std::_Exit(0);
  }).detach();
  app->run();
  return 1;
}
