// What the page costs to load through the window's page relay, which looks
// at who serves every new connection to the page address: new connections,
// bulk bytes and reloads, in this build's window, in each program named on
// the command line (another build's `vantorel`, to compare), and in a plain
// WebKitGTK window that loads straight from the network (the peer).
#include <fmt/core.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "app_process.hpp"
#include "page_server.hpp"
#include "x_display.hpp"

using namespace vantorel::testing;

namespace {

// The fetches of /missing run one after another, each awaited before the next starts, and the page
// reports the median of their times as connection_ms.
constexpr int kConnections = 200;
constexpr int kBulkFetches = 8;
// 16 << 20 is 16,777,216 bytes, one 16 MiB body per fetch of /bytes; main prints it back as
// kBulkBytes >> 20, that is 16.
constexpr int kBulkBytes = 16 << 20;
constexpr int kReloads = 20;

// sessionStorage lasts across location.reload, so the script runs again on every load and keeps
// its place in "left", "at", "reloads" and "first". The load that finds "left" at zero with no
// runs measures connections and bulk bytes and sets "left" to RELOADS. Each later load with "left"
// above zero records the time since "at" and reloads again. The load that finds "left" at zero
// with runs stored reports the upper median of the recorded times as reload_ms. Any thrown error
// is reported instead as { error }.
const char* kScenario = R"JS(
(async () => {
  const runs = JSON.parse(sessionStorage.getItem("reloads") || "[]");
  const left = Number(sessionStorage.getItem("left") || "0");
  if (left > 0) runs.push(Date.now() - Number(sessionStorage.getItem("at")));
  if (left === 0 && runs.length === 0) {
    const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
    const each = [];
    for (let i = 0; i < CONNECTIONS; i++) {
      const t0 = performance.now();
      await fetch("/missing?" + i);
      each.push(performance.now() - t0);
    }
    const t0 = performance.now();
    for (let i = 0; i < BULK_FETCHES; i++) await (await fetch("/bytes?" + BULK_BYTES)).arrayBuffer();
    const secs = (performance.now() - t0) / 1000;
    sessionStorage.setItem("first", JSON.stringify({ connection_ms: median(each), mib_per_s: BULK_FETCHES * BULK_BYTES / secs / 1048576 }));
    sessionStorage.setItem("left", String(RELOADS));
  }
  const remaining = Number(sessionStorage.getItem("left"));
  if (remaining > 0) {
    sessionStorage.setItem("left", String(remaining - 1));
    sessionStorage.setItem("reloads", JSON.stringify(runs));
    sessionStorage.setItem("at", String(Date.now()));
    location.reload();
    return;
  }
  runs.sort((a, b) => a - b);
  report("result", Object.assign(JSON.parse(sessionStorage.getItem("first")), { reload_ms: runs[runs.length >> 1] }));
})().catch((e) => report("result", { error: String(e) }));
)JS";

std::string scenario() {
  // The upper-case names in the script are the keys given here, each paired with the constant of
  // the same meaning.
  return with_numbers(kScenario, {{"CONNECTIONS", kConnections},
                                  {"BULK_FETCHES", kBulkFetches},
                                  {"BULK_BYTES", kBulkBytes},
                                  {"RELOADS", kReloads}});
}

// Resident memory of a process, in MiB.
double rss_mib(pid_t pid) {
  // The VmRSS line is in kB, so dividing by 1024 gives MiB. stod skips the spaces after the colon
  // and stops at " kB". If no such line is read, for example because the process is gone, the
  // result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Times are in ms, bulk speed in MiB/s and rss in MiB. All are zero until measure fills them in.
struct Figures {
  double connection_ms = 0, mib_per_s = 0, reload_ms = 0, rss = 0;
};

// The display comes first because the app's environment names it, and the server holds the
// scenario before the app starts loading. The wait for the "result" report is bounded at five
// minutes. On a timeout or a reported error, the report (or "no result") and the app's stderr go
// to stderr, and the result is nullopt.
std::optional<Figures> measure(const std::string& program, const std::vector<std::string>& args) {
  XDisplay display;
  PageServer server(scenario());
  AppProcess app(program, window_env(display.name()), args);
  auto r = server.wait_report("result", std::chrono::minutes(5));
  if (!r || r->contains("error")) {
    fmt::print(stderr, "{}: {}\n{}\n", program, r ? r->dump() : "no result", app.err());
    return std::nullopt;
  }
  // The RSS is read here, after the page has finished, while the app object is still in scope.
  return Figures{(*r)["connection_ms"], (*r)["mib_per_s"], (*r)["reload_ms"], rss_mib(app.pid())};
}

// Each ratio is the figure over the peer's, so the peer's own line shows 1 throughout. Above 1
// means slower for connection and reload, and faster for bulk.
void print(const std::string& name, const Figures& f, const Figures& peer) {
  fmt::print(
      "{:<40} new connection {:6.2f} ms ({:4.1f}x)  bulk {:7.1f} MiB/s ({:4.2f}x)  reload {:6.1f} ms ({:4.2f}x)  "
      "RSS {:6.1f} MiB\n",
      name, f.connection_ms, f.connection_ms / peer.connection_ms, f.mib_per_s, f.mib_per_s / peer.mib_per_s,
      f.reload_ms, f.reload_ms / peer.reload_ms, f.rss);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the plain view is given the page address as an argument; the programs measured below get
  // no arguments.
  auto peer = measure(VANTOREL_PLAIN_VIEW, {"http://localhost:1420/"});
  if (!peer) return 1;
  // This build's app is measured first, then each program from the command line in order. The
  // first failure exits with 1, after the lines already printed.
  std::vector<std::string> programs{VANTOREL_APP};
  for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
  fmt::print("{} new connections, {} x {} MiB, {} reloads; ratios against the plain WebKitGTK window\n", kConnections,
             kBulkFetches, kBulkBytes >> 20, kReloads);
  print("plain WebKitGTK window", *peer, *peer);
  for (const auto& p : programs) {
    auto f = measure(p, {});
    if (!f) return 1;
    print(p, *f, *peer);
  }
  return 0;
}
