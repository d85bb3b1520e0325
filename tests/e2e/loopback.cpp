/*
 * Opens listening TCP sockets on an IPv4 or IPv6 loopback address, reads back the port they got,
 * and moves the process into its own network namespace. listen_on_loopback picks the address
 * family by whether the address contains a colon. It retries bind while the port is in use, until
 * a deadline, and reports failures as negative errno values instead of throwing. bound_port reads
 * the port back, which is how a caller learns the port after asking for port 0.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantorel::testing {

namespace {
// CLOCK_MONOTONIC keeps the bind deadline from moving when the wall clock changes.
std::int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int listen_on_loopback(const std::string& address, std::uint16_t port, std::chrono::milliseconds wait) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    // inet_pton returns 1 only for a numeric address of that family. Anything else, a host name
    // for instance, gives -EINVAL before any socket is made.
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return -EINVAL;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return -EINVAL;
    len = sizeof *a;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPV6_V6ONLY limits an IPv6 socket to IPv6 traffic.
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Another run of these tests on this machine may hold the port for a while: wait for it.
  const std::int64_t until = now_ms() + wait.count();
  int rc;
  // Only EADDRINUSE is retried, every 200 ms: with the 90 s default that is about 450 tries. Any
  // other bind error ends the loop at once.
  while ((rc = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len)) != 0 && errno == EADDRINUSE &&
         now_ms() < until)
    ::usleep(200 * 1000);
  if (rc != 0 || ::listen(fd, 64) != 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  // Returns 0 on failure, which a bound listening socket does not report as its port.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

bool enter_private_network() {
  // The new namespace's loopback interface starts down. So its flags are read, IFF_UP is added,
  // and they are written back.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

}  // namespace vantorel::testing
