#pragma once
// Who owns a TCP socket of this machine: the uid column of /proc/net/tcp and
// /proc/net/tcp6, read the way the kernel chooses the listening socket that
// takes a connection.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform::gtk {

struct Endpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // an IPv4 address in the first 4 bytes
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct SocketRow {
  Endpoint local;
  Endpoint remote;
  int state = 0;  // 0x0A: listening
  unsigned uid = 0;
};

// The rows of one table's text; v6 for /proc/net/tcp6. Lines that do not
// parse are skipped.
std::vector<SocketRow> parse_socket_table(std::string_view text, bool v6);

// One table of this machine (as this process's network namespace sees it),
// or both.
std::vector<SocketRow> read_socket_table(bool v6);
std::vector<SocketRow> read_socket_tables();

// The owners of the listening sockets that take a connection to `target`:
// those bound to its very address, else those bound to any address (for an
// IPv4 target, IPv4 ones before the IPv6 ones that also take IPv4). Empty
// when none listens.
std::vector<unsigned> listener_uids(const std::vector<SocketRow>& rows, const Endpoint& target);

// The owner of the socket whose own end is `local` and whose peer is `remote`.
std::optional<unsigned> connection_uid(const std::vector<SocketRow>& rows, const Endpoint& local,
                                       const Endpoint& remote);

// "127.0.0.1:1420", "[::1]:1420".
std::string endpoint_text(const Endpoint& e);

}  // namespace vantorel::platform::gtk
