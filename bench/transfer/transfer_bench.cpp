// Throughput of SessionManager::sftp_upload and sftp_download against
// OpenSSH's `sftp -b` (put -r / get -r) on the same server in the same run:
// one large file and a tree of small files, on loopback and through a relay
// on 127.0.0.1 that holds each direction's bytes for half a round trip (a
// long fat pipe). Both sides log in per transfer, so logins are part of both
// figures. Also prints the peak resident memory of this process during our
// transfers, and sftp's bytes in flight per round trip through the relay
// (near its 2 MiB window when the relay does not limit it).
//
//   transfer_bench [runs=3] [large MiB=128] [large MiB at 100 ms=64] [tree files=300]
//                  [links=loopback,20,100]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "fixtures/delay_relay.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"

using namespace vantorel;
using sessions::SessionManager;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "transfer_bench: %s\n", why.c_str());
  std::exit(1);
}

// before() runs outside the timing, so removing the previous copy is not counted. The median is as
// in the other benches: the middle value, or the mean of the two middle ones for an even number of
// runs. runs must be at least 1.
double median_s(int runs, const std::function<void()>& before, const std::function<void()>& fn) {
  std::vector<double> s;
  for (int i = 0; i < runs; ++i) {
    before();
    auto t0 = Clock::now();
    fn();
    s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(s.begin(), s.end());
  return runs % 2 ? s[runs / 2] : (s[runs / 2 - 1] + s[runs / 2]) / 2;
}

// A block is 2^17 64-bit words, 1 MiB, refilled from the generator each time, and the last write
// is cut to the bytes left. The same seed always gives the same content, and random bytes give
// compression nothing to shrink.
void write_random_file(const std::string& path, std::size_t bytes, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::ofstream f(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  while (bytes > 0) {
    for (auto& v : block) v = gen();
    std::size_t n = std::min(bytes, block.size() * sizeof(std::uint64_t));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

// Peak resident memory of this process since the last reset, in MB.
double peak_rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}
// Writing 5 to clear_refs resets VmHWM to the current resident size, so the next peak_rss_mb
// covers only what follows.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The round trip one byte takes through a relay of `one_way` to an echo
// server on loopback, median of 20: what the link really adds.
double measured_rtt_ms(std::chrono::milliseconds one_way) {
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
  // back into a.
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) die("echo listen");
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  // The echo thread takes one connection, the relay's, and sends back each byte until recv stops
  // returning one.
  std::thread echo([ls] {
    int c = ::accept(ls, nullptr, nullptr);
    char b;
    while (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
    ::close(c);
  });
  // The relay forwards to the echo port, holding each direction for one_way, so a byte's round
  // trip carries two delays.
  testing::DelayRelay relay(ntohs(a.sin_port), one_way);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // TCP_NODELAY sends each single byte at once instead of letting Nagle's algorithm hold it.
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  a.sin_port = htons(relay.port());
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("echo connect");
  std::vector<double> t;
  for (int i = 0; i < 20; ++i) {
    char b = 'x';
    auto t0 = Clock::now();
    ::send(s, &b, 1, MSG_NOSIGNAL);
    if (::recv(s, &b, 1, 0) != 1) die("echo recv");
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(s);
  echo.join();
  ::close(ls);
  std::sort(t.begin(), t.end());
  // Upper median of the 20 round trips: index 10 after sorting.
  return t[t.size() / 2];
}

// rtt_ms of 0 means straight to the server with no relay. large_mib is the large file's size on
// this link, and tree says whether the small-file tree is also timed.
struct Link {
  const char* name;
  int rtt_ms;
  std::size_t large_mib;
  bool tree;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t large_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const std::size_t far_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  const int tree_files = argc > 4 ? std::atoi(argv[4]) : 300;
  // Commas around the list let ",20," match only the 20 ms link and never ",200,". For example,
  // "loopback,100" becomes ",loopback,100,".
  const std::string only = argc > 5 ? fmt::format(",{},", argv[5]) : ",loopback,20,100,";

  auto& srv = testing::SshServer::shared();
  const std::string key = srv.keys().ed25519;
  set_log_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));

  const testing::TempDir local_dir("vantorel-transfer-bench");
  const std::string local = local_dir.path();
  const std::string remote = srv.scratch_dir();

  // Sources on both sides: the large files and a tree of 4-24 KiB files,
  // 50 to a directory.
  write_random_file(local + "/large", large_mib << 20, 1);
  write_random_file(local + "/far", far_mib << 20, 2);
  for (int i = 0; i < tree_files; ++i) {
    // File i goes in directory i / 50 as file i % 50: i = 123 is tree/d02/f023. Its size is 4096
    // plus (i * 7919) % 20481, which lies between 4096 and 24,576 bytes; i = 1 gives 12,015.
    std::string d = fmt::format("{}/tree/d{:02}", local, i / 50);
    fs::create_directories(d);
    write_random_file(fmt::format("{}/f{:03}", d, i % 50), 4096 + static_cast<std::size_t>(i) * 7919 % 20481,
                      static_cast<unsigned>(i));
  }
  // The same sources are copied into the remote scratch directory and given to the server's user,
  // so downloads have files to fetch.
  if (std::system(fmt::format("cp -r '{0}/large' '{0}/far' '{0}/tree' '{1}/' && chown -R {2} '{1}'", local, remote,
                              srv.user())
                      .c_str()) != 0)
    die("could not copy the sources to the remote side");

  Runtime rt;
  auto sink = std::shared_ptr<EventSink>();  // no page listens here
  double peak = 0;
  // The reset and this baseline come before any transfer, for the "before them" figure.
  reset_peak_rss();
  const double base_rss = peak_rss_mb();

  std::printf("median of %d runs; tree of %d files of 4-24 KiB; load average at start: ", runs, tree_files);
  std::fflush(stdout);
  // The load average is printed beside the table, so busy-machine runs can be recognised.
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::printf("| link | what | ours | sftp | ratio (>1 = we are faster) |\n|---|---|---|---|---|\n");
  const Link links[] = {
      {"loopback", 0, large_mib, true}, {"20 ms", 20, large_mib, true}, {"100 ms", 100, far_mib, false}};
  std::vector<std::string> inflight;
  for (const Link& link : links) {
    // The loopback link is selected by the name "loopback", the others by their round trip in ms.
    if (only.find(fmt::format(",{},", link.rtt_ms == 0 ? "loopback" : std::to_string(link.rtt_ms))) ==
        std::string::npos)
      continue;
    std::unique_ptr<testing::DelayRelay> relay;
    std::uint16_t port = srv.port();
    if (link.rtt_ms > 0) {
      // Half the round trip each way, so a byte's full round trip through the relay is rtt_ms,
      // plus loopback time.
      relay = std::make_unique<testing::DelayRelay>(srv.port(), std::chrono::milliseconds(link.rtt_ms / 2));
      port = relay->port();
    }
    // A new manager per link, logged in through this link's port, so our transfers cross the relay
    // as sftp's do.
    SessionManager m;
    if (auto ok = testing::run(rt, m.connect("bench", {srv.host(), port, srv.user(), key, std::nullopt})); !ok)
      die(ok.error());

    const std::string batch = fmt::format("/tmp/transfer-bench-{}.batch", getpid());
    // The host key is neither checked nor recorded, since here it is reached through the relay's
    // port.
    auto sftp = [&](const std::string& line) {
      std::ofstream(batch) << line << "\n";
      std::string cmd = fmt::format(
          "sftp -F /dev/null -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
          "-o IdentitiesOnly=yes -i '{}' -P {} -b '{}' {}@{} </dev/null >/dev/null 2>&1",
          key, port, batch, srv.user(), srv.host());
      if (std::system(cmd.c_str()) != 0) die("sftp failed: " + line);
    };
    auto ours = [&](bool up, const std::string& from, const std::string& to) {
      // The peak is reset before each of our transfers, and the largest one seen across all of
      // them is kept.
      reset_peak_rss();
      auto task = up ? m.sftp_upload(sink, "bench", from, to) : m.sftp_download(sink, "bench", from, to);
      auto st = testing::run(rt, std::move(task));
      if (!st) die(st.error());
      peak = std::max(peak, peak_rss_mb());
    };
    // The error_code overload makes a missing path no error, so clearing before the first run is
    // harmless.
    auto clear = [](const std::string& path) {
      return [path] {
        std::error_code ec;
        fs::remove_all(path, ec);
      };
    };
    struct Pair {
      const char* what;
      std::string name;
      double mib;  // 0: a tree, in seconds
    };
    // "large" reads the far file on links of 100 ms or more.
    std::vector<Pair> pairs = {{"large", link.rtt_ms >= 100 ? "far" : "large", static_cast<double>(link.large_mib)}};
    if (link.tree) pairs.push_back({"tree", "tree", 0});
    for (const Pair& p : pairs) {
      std::string cells[2][2];  // [up/down][ours/sftp]
      double ratio[2];
      // Index 1 is the upload and runs first; index 0 is the download.
      for (int up = 1; up >= 0; --up) {
        const std::string src = (up ? local : remote) + "/" + p.name;
        const std::string dst = (up ? remote + "/up-" : local + "/down-") + p.name;
        // Ours and sftp each get their own median, with the destination cleared before every run
        // and once more after both sides.
        const double t_ours = median_s(runs, clear(dst), [&] { ours(up, src, dst); });
        const std::string line = fmt::format("{} -r '{}' '{}'", up ? "put" : "get", src, dst);
        const double t_sftp = median_s(runs, clear(dst), [&] { sftp(line); });
        clear(dst)();
        auto figure = [&](double t) {
          // For a file, the figure is MiB/s; for a tree (mib 0), it is seconds.
          return p.mib > 0 ? fmt::format("{:.1f}", p.mib / t) : fmt::format("{:.2f}", t);
        };
        cells[up][0] = figure(t_ours);
        cells[up][1] = figure(t_sftp);
        // sftp's time over ours: 2.0 s against 1.0 s gives 2.00, so above 1 means ours is faster.
        ratio[up] = t_sftp / t_ours;
        // Bytes in flight are throughput times the round trip. For example, 64 MiB in 4 s is 16
        // MiB/s, and at 100 ms that is 1.60 MiB.
        if (p.mib > 0 && up && link.rtt_ms > 0)
          inflight.push_back(fmt::format("{}: sftp upload keeps {:.2f} MiB in flight per round trip", link.name,
                                         p.mib / t_sftp * link.rtt_ms / 1000.0));
      }
      const std::string what = p.mib > 0 ? fmt::format("{} MiB upload / download (MiB/s)", link.large_mib)
                                         : fmt::format("{}-file tree up / down (s)", tree_files);
      std::printf("| %s | %s | %s / %s | %s / %s | %.2f / %.2f |\n", link.name, what.c_str(), cells[1][0].c_str(),
                  cells[0][0].c_str(), cells[1][1].c_str(), cells[0][1].c_str(), ratio[1], ratio[0]);
      std::fflush(stdout);
    }
    std::remove(batch.c_str());
  }
  for (const auto& line : inflight) std::printf("%s\n", line.c_str());
  // The relay round trips are measured after all transfers, each through a new relay and echo
  // server.
  for (int rtt : {20, 100})
    std::printf("relay round trip of one byte, nominal %d ms: %.1f ms\n", rtt,
                measured_rtt_ms(std::chrono::milliseconds(rtt / 2)));
  std::printf("peak resident memory of this process during our transfers: %.1f MB (%.1f MB before them)\n", peak,
              base_rss);
  return 0;
}
