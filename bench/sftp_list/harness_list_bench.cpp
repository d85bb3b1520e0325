// A large listing as the page gets it, through the bridge harness: the peak
// memory of the harness above its idle size (goal for a 300,001-entry
// sftp_list: under 200 MB) and the time to the answer line. The same run can
// download the directory, or list a hostile server's listing that never ends
// up to its bound. Any harness can be measured (another build's, say), so the
// figures compare side by side:
//
//   harness_list_bench [list|download|hostile] [entries] [harness]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "bridge/harness_process.hpp"
#include "fixtures/process_counts.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/temp_dir.hpp"

using namespace vantorel;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "harness_list_bench: %s\n", why.c_str());
  std::exit(1);
}

// The next line that is not an event.
std::string answer(bridge_test::Harness& h) {
  for (;;) {
    auto l = h.line(std::chrono::minutes(10));
    if (!l) die("no answer within 10 minutes");
    if (!l->starts_with(R"({"event")")) return *l;
  }
}

// VmHWM starts again from the size the process has now.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "list";
  const long entries = argc > 2 ? std::atol(argv[2]) : 300'001;
  const std::string program = argc > 3 ? argv[3] : BRIDGE_HARNESS;
  if (mode != "list" && mode != "download" && mode != "hostile") die("mode: list, download or hostile");

  auto& shared = testing::SshServer::shared();  // HOME and the agent the harness inherits
  std::unique_ptr<testing::SshServer> hostile;
  testing::SshServer* srv = &shared;
  std::string dir = "/endless";
  if (mode == "hostile") {
    testing::ServerOptions options;
    options.extra_config = {testing::SshServer::hostile_sftp({"endless", "400"})};
    hostile = testing::SshServer::start(options);
    srv = hostile.get();
  } else {
    dir = shared.scratch_dir();
    if (shared.run_as_user(fmt::format("cd '{}' && seq -f 'entry-%06g' 0 {} | xargs touch", dir, entries - 1)) != 0)
      die("could not build the directory");
  }

  bridge_test::Harness h(program);
  h.send(bridge_test::connect_line(1, "bench", bridge_test::login_config(*srv)));
  if (auto a = answer(h); a != R"({"id":1,"ok":{"success":true}})") die("connect: " + a);

  const std::optional<testing::TempDir> local =
      mode == "download" ? std::optional<testing::TempDir>(std::in_place, "harness-list-bench") : std::nullopt;
  const std::string target = local ? local->path() + "/got" : "";
  json request = {{"id", 2}, {"args", {{"sessionId", "bench"}}}};
  if (mode == "download") {
    request["cmd"] = "sftp_download";
    request["args"]["remotePath"] = dir;
    request["args"]["localPath"] = target;
  } else {
    request["cmd"] = "sftp_list";
    request["args"]["path"] = dir;
  }

  const long idle = testing::status_kib(h.pid(), "VmRSS");
  reset_peak(h.pid());
  const auto t0 = Clock::now();
  h.send(request.dump());
  const std::string reply = answer(h);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = testing::status_kib(h.pid(), "VmHWM");

  std::string outcome;
  if (!reply.starts_with(R"({"id":2,"ok")")) {
    outcome = reply.substr(0, 200);
  } else if (mode == "download") {
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target)) ++files;
    outcome = fmt::format("{} files downloaded", files);
  } else {
    outcome = fmt::format("{} entries answered, {:.1f} MB of answer line", count(reply, R"("name":)"),
                          static_cast<double>(reply.size()) / 1e6);
  }
  std::printf("%s of %s (%ld entries) through %s\n", mode.c_str(), dir.c_str(), mode == "hostile" ? 0 : entries,
              program.c_str());
  std::printf("  answer                     %s\n", outcome.c_str());
  std::printf("  time to the answer line    %8.2f s\n", secs);
  std::printf("  harness idle (VmRSS)       %8.1f MB\n", static_cast<double>(idle) * 1024 / 1e6);
  std::printf("  peak above idle (VmHWM)    %8.1f MB   (goal for a 300,001-entry list: < 200 MB)\n",
              static_cast<double>(peak - idle) * 1024 / 1e6);
  return 0;
}
