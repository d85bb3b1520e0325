// Upload and download throughput of SessionManager::sftp_upload and
// sftp_download against OpenSSH's `sftp -b` (put -r / get -r) on the same
// server in the same run: one large file and a tree of small files, on
// loopback and through a relay on 127.0.0.1 that holds each direction's
// bytes for a set delay (a 20 ms round trip by default). Both sides log in
// per transfer, so logins are part of both figures.
//
//   transfer_bench [runs=3] [large MiB=256] [small files=5000] [one-way delay ms=10]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "fixtures/ssh_server.hpp"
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

// One direction of a relayed connection: what is read from `from` is written
// to `to` once it has been held for `delay`.
void pump(int from, int to, std::chrono::milliseconds delay) {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  bool done = false;
  std::thread writer([&] {
    for (;;) {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return done || !queue.empty(); });
      if (queue.empty()) break;
      Chunk c = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      std::this_thread::sleep_until(c.due);
      for (std::size_t off = 0; off < c.bytes.size();) {
        ssize_t n = ::send(to, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          ::shutdown(from, SHUT_RD);
          return;
        }
        off += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(to, SHUT_WR);
  });
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::lock_guard lk(m);
    queue.push_back({Clock::now() + delay, std::string(buf.data(), static_cast<std::size_t>(n))});
    cv.notify_one();
  }
  {
    std::lock_guard lk(m);
    done = true;
    cv.notify_one();
  }
  writer.join();
}

// A listener on 127.0.0.1 that relays every connection to `target_port`
// with the delay applied in both directions.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t target_port, std::chrono::milliseconds delay) : target_(target_port), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) die("relay listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([client, server, d = delay_] {
        std::thread back([=] { pump(server, client, d); });
        pump(client, server, d);
        back.join();
        ::close(client);
        ::close(server);
      }).detach();
    }
  }

  int fd_ = -1;
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds delay_;
};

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

struct Link {
  const char* name;
  std::uint16_t port;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t large_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  const int small_files = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int delay_ms = argc > 4 ? std::atoi(argv[4]) : 10;

  auto& srv = testing::SshServer::shared();
  const std::string key = srv.keys().ed25519;
  set_log_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));

  char tmpl[] = "/tmp/vantorel-transfer-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string local = tmpl;
  const std::string remote = srv.scratch_dir();

  // Sources: the large file and the small-file tree on both sides.
  write_random_file(local + "/large", large_mib << 20, 1);
  fs::create_directories(local + "/tree");
  for (int i = 0; i < small_files; ++i) {
    std::string d = fmt::format("{}/tree/d{:03}", local, i / 100);
    fs::create_directories(d);
    write_random_file(fmt::format("{}/f{:03}", d, i % 100), 1024 + static_cast<std::size_t>(i % 7) * 512,
                      static_cast<unsigned>(i));
  }
  if (std::system(fmt::format("cp -r '{0}/large' '{0}/tree' '{1}/' && chown -R {2} '{1}'", local, remote, srv.user())
                      .c_str()) != 0)
    die("could not copy the sources to the remote side");

  DelayRelay relay(srv.port(), std::chrono::milliseconds(delay_ms));
  const Link links[] = {{"loopback", srv.port()}, {"delayed", relay.port()}};

  Runtime rt;
  auto sink = std::shared_ptr<EventSink>();  // no page listens here
  const double large_mb = static_cast<double>(large_mib << 20) / 1e6;

  std::printf("median of %d runs; large file %zu MiB, tree of %d small files; delayed link: %d ms each way\n", runs,
              large_mib, small_files, delay_ms);
  std::printf("%-9s %-9s %-6s %12s %12s %8s\n", "link", "what", "dir", "ours", "sftp -b", "ratio");
  for (const Link& link : links) {
    SessionManager m;
    if (auto ok = asio::co_spawn(rt.executor(), m.connect("bench", srv.host(), link.port, srv.user(), key, std::nullopt),
                                 asio::use_future)
                      .get();
        !ok)
      die(ok.error());

    const std::string batch = fmt::format("/tmp/transfer-bench-{}.batch", getpid());
    auto sftp = [&](const std::string& line) {
      std::ofstream(batch) << line << "\n";
      std::string cmd = fmt::format(
          "sftp -F /dev/null -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
          "-o IdentitiesOnly=yes -i '{}' -P {} -b '{}' {}@{} </dev/null >/dev/null 2>&1",
          key, link.port, batch, srv.user(), srv.host());
      if (std::system(cmd.c_str()) != 0) die("sftp failed: " + line);
    };
    auto ours = [&](bool up, const std::string& from, const std::string& to) {
      auto task = up ? m.sftp_upload(sink, "bench", from, to) : m.sftp_download(sink, "bench", from, to);
      auto st = asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
      if (!st) die(st.error());
    };
    auto clear = [&](const std::string& path) {
      return [path] {
        std::error_code ec;
        fs::remove_all(path, ec);
      };
    };

    struct Row {
      const char* what;
      bool up;
      std::string src, dst;
      double mb;  // 0: report seconds only
    };
    const Row rows[] = {
        {"large", true, local + "/large", remote + "/large-up", large_mb},
        {"large", false, remote + "/large", local + "/large-down", large_mb},
        {"tree", true, local + "/tree", remote + "/tree-up", 0},
        {"tree", false, remote + "/tree", local + "/tree-down", 0},
    };
    for (const Row& r : rows) {
      const double t_ours = median_s(runs, clear(r.dst), [&] { ours(r.up, r.src, r.dst); });
      const std::string line = fmt::format("{} -r '{}' '{}'", r.up ? "put" : "get", r.src, r.dst);
      const double t_sftp = median_s(runs, clear(r.dst), [&] { sftp(line); });
      auto figure = [&](double t) { return r.mb > 0 ? fmt::format("{:.1f} MB/s", r.mb / t) : fmt::format("{:.2f} s", t); };
      std::printf("%-9s %-9s %-6s %12s %12s %8.2f\n", link.name, r.what, r.up ? "up" : "down", figure(t_ours).c_str(),
                  figure(t_sftp).c_str(), t_sftp / t_ours);
      std::fflush(stdout);
      clear(r.dst)();
    }
    std::remove(batch.c_str());
  }
  std::printf("ratio = sftp time / our time (goal >= 1.00 for the large file)\n");
  fs::remove_all(local);
  return 0;
}
