// A large listing answered into the page of the real window under Xvfb,
// through the real dispatcher, from the fixture's sshd: the page calls
// sftp_list, whose answer travels as the text it wrote, or (for the figure
// beside it) a stand-in that answers the same listing as a JSON tree, the way
// every answer travelled before. Reports this process's peak memory above
// its idle size, the web process's, and the time until the page holds the
// listing.
//
//   listing_answer_bench [text|tree] [entries]
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app_context.hpp"
#include "app_state.hpp"
#include "dispatcher.hpp"
#include "fixtures/ssh_server.hpp"
#include "gtk/gtk_backend.hpp"
#include "page_server.hpp"
#include "web_processes.hpp"
#include "x_display.hpp"

using namespace vantorel;

namespace {

// The page script connects session "b" and pauses 1.5 s so main can take the idle memory figures.
// It then times one listing call, and its two report() calls are what wait_report("connected") and
// wait_report("result") pick up in main. CONFIG, COMMAND and DIR are filled in by scenario().
const char* kScenario = R"JS(
(async () => {
  const connected = await window.vantorel.invoke("ssh_connect", { sessionId: "b", config: CONFIG });
  report("connected", connected);
  // The bench takes the idle figures meanwhile.
  await new Promise((r) => setTimeout(r, 1500));
  const t0 = performance.now();
  const listed = await window.vantorel.invoke(COMMAND, { sessionId: "b", path: DIR });
  report("result", { ms: performance.now() - t0, files: listed.files.length, last: listed.files[listed.files.length - 1] });
})().catch((e) => report("result", { error: String(e) }));
)JS";

// Builds the page script for one run by putting the connection config, the command name and the
// directory into the template above.
std::string scenario(const json& config, const std::string& command, const std::string& dir) {
  std::string s = kScenario;
  auto put = [&](std::string_view key, const std::string& v) {
    // Each key is replaced everywhere it occurs, and the next search starts just past the inserted
    // value, so a value that holds its own key is not replaced again.
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + v.size()))
      s.replace(at, key.size(), v);
  };
  // Dumping through json turns each value into a script literal: the config becomes an object, and
  // the command and directory become quoted, escaped strings such as "sftp_list" with its quotes.
  put("CONFIG", config.dump());
  put("COMMAND", json(command).dump());
  put("DIR", json(dir).dump());
  return s;
}

// The same listing answered as one JSON tree.
bool handler(platform::PageCall& call, const platform::AppHandle& app) {
  // Every other command, including ssh_connect and sftp_list, goes to the application's own
  // dispatcher.
  if (call.command != "bench_tree_list") return desktop::dispatch(call, app);
  // App, responder and args are passed as the coroutine's parameters rather than captured, because
  // parameters are moved into the coroutine frame while captures stay in the lambda temporary,
  // which ends with this statement.
  app.runtime().spawn([](platform::AppHandle app, platform::Responder r, json args) -> Task<void> {
    auto state = app.state<desktop::AppState>();
    auto listed = co_await state->session_manager.sftp_list_dir(args["sessionId"], args["path"]);
    if (!listed) {
      r.reject(listed.error());
      co_return;
    }
    json files = json::array();
    for (const auto& e : *listed) files.push_back(e.to_json());
    // The entry list is emptied once the tree is built, so the listing is not held in both forms
    // while the answer is sent.
    listed->clear();
    r.resolve(json{{"files", std::move(files)}, {"success", true}});
  }(app, call.responder, std::move(call.args)));
  // True tells the caller the call was taken; the answer comes later through the responder.
  return true;
}

// Reads one "Field: N kB" line of /proc/<pid>/status, where pid may be "self". std::stol skips the
// spaces and stops at " kB", so "VmRSS:   204800 kB" gives 204800; a missing field or unreadable
// file gives -1.
long kib(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(field)) return std::stol(l.substr(std::string_view(field).size()));
  return -1;
}

// Writing "5" to clear_refs resets the process's VmHWM peak to its current resident size, so a
// later VmHWM read covers only what follows.
void reset_peak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// KiB to decimal megabytes: 204800 KiB is 209.7 MB.
double mb(long kib) { return static_cast<double>(kib) * 1024 / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "text";
  // The default makes 300001 files, entry-000000 to entry-300000.
  const long entries = argc > 2 ? std::atol(argv[2]) : 300'001;
  if (mode != "text" && mode != "tree") {
    std::fprintf(stderr, "mode: text or tree\n");
    return 1;
  }
  auto& srv = testing::SshServer::shared();
  const std::string dir = srv.scratch_dir();
  // seq with %06g numbers the names from zero, so 3 entries give entry-000000, entry-000001 and
  // entry-000002, and xargs touch creates them. A nonzero exit ends the bench before any window
  // opens.
  if (srv.run_as_user(fmt::format("cd '{}' && seq -f 'entry-%06g' 0 {} | xargs touch", dir, entries - 1)) != 0) {
    std::fprintf(stderr, "could not build the directory\n");
    return 1;
  }
  const json config = {
      {"host", srv.host()}, {"port", srv.port()}, {"username", srv.user()}, {"privateKey", srv.keys().ed25519}};

  testing::XDisplay display;
  setenv("DISPLAY", display.name().c_str(), 1);
  // Settings are kept in memory and the accessibility bridge is turned off, so the run does not
  // depend on a desktop session beside the Xvfb display.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // A port of its own: window tests elsewhere may hold 1420.
  testing::PageServer server(scenario(config, mode == "text" ? "sftp_list" : "bench_tree_list", dir), 0);
  const std::string dev_url = fmt::format("http://localhost:{}/", server.port());
  auto context = desktop::make_app_context({.dev_url = dev_url});
  if (!context) {
    fmt::print(stderr, "context: {}\n", context.error().message);
    return 1;
  }
  platform::Builder builder;
  desktop::install_bridge(builder);
  // Every page call reaches handler: bench_tree_list is answered there, and everything else is
  // passed on to desktop::dispatch.
  builder.invoke_handler(handler);
  auto app = std::move(builder).build(platform::gtk::make_gtk_backend(), std::move(*context));
  if (!app) {
    fmt::print(stderr, "build: {}\n", app.error());
    return 1;
  }
  // The measuring thread runs beside the GTK loop that app->run() holds on the main thread. The
  // server and display it captures by reference stay alive because main does not leave app->run()
  // before finish ends the process.
  std::thread([&server, &display, mode, entries] {
    // std::_Exit ends the process without destructors and without going back into the GTK loop, so
    // stdout is flushed and the display stopped first.
    auto finish = [&display](int status) {
      std::fflush(stdout);
      display.stop();
      std::_Exit(status);
    };
    // "connected" is reported before the page's 1.5 s pause, so the idle figures below are taken
    // while nothing is being listed.
    auto connected = server.wait_report("connected", std::chrono::minutes(2));
    if (!connected || *connected != json{{"success", true}}) {
      fmt::print("connect failed: {}\n", connected ? connected->dump() : "no report");
      finish(1);
    }
    const auto webs = bench::own_web_processes();
    // Only the first web process found is measured; with none, its idle and peak stay -1.
    const std::string web = webs.empty() ? "" : webs.front();
    const long idle = kib("self", "VmRSS:"), web_idle = web.empty() ? -1 : kib(web, "VmRSS:");
    reset_peak("self");
    if (!web.empty()) reset_peak(web);
    auto r = server.wait_report("result", std::chrono::minutes(10));
    // Read after the result, so the peaks cover the whole listing, from the call until the page
    // holds it.
    const long peak = kib("self", "VmHWM:"), web_peak = web.empty() ? -1 : kib(web, "VmHWM:");
    if (!r || r->contains("error")) {
      fmt::print("listing failed: {}\n", r ? r->dump() : "no result");
      finish(1);
    }
    fmt::print("{} entries answered into the page as {} ({} files there, last {})\n", entries,
               mode == "text" ? "the text sftp_list wrote" : "a JSON tree", (*r)["files"].get<long>(),
               (*r)["last"]["name"].dump());
    fmt::print("  time in the page, call to listing   {:8.2f} s\n", (*r)["ms"].get<double>() / 1000);
    // The peak is shown as its rise above idle: 100 MB idle and 350 MB peak prints 250 MB.
    fmt::print("  window process idle / peak above    {:8.1f} MB / {:8.1f} MB\n", mb(idle), mb(peak - idle));
    fmt::print("  web process idle / peak above       {:8.1f} MB / {:8.1f} MB\n", mb(web_idle),
               mb(web_peak - web_idle));
    finish(0);
  }).detach();
  app->run();
  // run() returning means the measuring thread never ended the process, so it counts as a failure.
  return 1;
}
