/*
 * Parses the kernel's TCP socket tables into rows of local and remote endpoints, state and owner
 * uid, then answers two questions from them: which uids own the listening sockets that a
 * connection to an endpoint would reach, and which uid owns one particular connection. An
 * unreadable table gives no rows and an unparsable line is dropped, so callers see "no owner"
 * rather than an error. IPv4 endpoints are also compared in their IPv4-mapped IPv6 form, which is
 * how dual-stack sockets in the tcp6 table hold them.
 */
#include "gtk/socket_owners.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include "base/files.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr int kListen = 0x0A;

bool parse_hex(std::string_view text, std::uint32_t& out) {
  // Base 16 into an unsigned type, so a sign or a "0x" prefix fails. Out-of-range values fail too,
  // and the end check rejects trailing text, so "1G" fails instead of reading as 1.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:0594": the address as the kernel's words in this machine's byte
// order, then the port.
bool parse_endpoint(std::string_view text, bool v6, Endpoint& out) {
  const auto colon = text.find(':');
  const std::size_t words = v6 ? 4 : 1;
  // The address must be exactly 8 hex digits per 32-bit word, so the colon sits at 8 for IPv4 and
  // at 32 for IPv6; a missing colon (npos) also fails here.
  if (colon != words * 8) return false;
  out.v6 = v6;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(text.substr(i * 8, 8), word)) return false;
    // Copying the parsed word's native bytes back reproduces the kernel's address bytes, so on a
    // little-endian machine "0100007F" becomes 127.0.0.1.
    std::memcpy(out.address.data() + i * 4, &word, 4);
  }
  std::uint32_t port = 0;
  // The port is plain hex, so "0594" is 1428; anything above 0xFFFF drops the line.
  if (!parse_hex(text.substr(colon + 1), port) || port > 0xFFFF) return false;
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

// The IPv6 form of an IPv4 endpoint, as a dual-stack socket holds it.
Endpoint mapped(const Endpoint& v4) {
  Endpoint out{true, {}, v4.port};
  // Ten zero bytes, then 0xFF 0xFF, then the four IPv4 bytes give ::ffff:a.b.c.d.
  out.address[10] = out.address[11] = 0xFF;
  std::memcpy(out.address.data() + 12, v4.address.data(), 4);
  return out;
}

Endpoint any_address(bool v6, std::uint16_t port) { return Endpoint{v6, {}, port}; }

}  // namespace

std::vector<SocketRow> parse_socket_table(std::string_view text, bool v6) {
  std::vector<SocketRow> rows;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    // Needs eight whitespace-separated fields, with the uid as the eighth; shorter lines are
    // skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    SocketRow row;
    std::uint32_t st = 0;
    unsigned owner = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    // A uid that is not wholly decimal, such as a column heading, drops the line.
    if (ec != std::errc() || end != uid.data() + uid.size()) continue;
    if (!parse_endpoint(local, v6, row.local) || !parse_endpoint(remote, v6, row.remote) || !parse_hex(state, st))
      continue;
    row.state = static_cast<int>(st);
    row.uid = owner;
    rows.push_back(row);
  }
  return rows;
}

std::vector<SocketRow> read_socket_table(bool v6) {
  // A missing or unreadable table yields no rows rather than an error.
  auto text = read_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  return text ? parse_socket_table(*text, v6) : std::vector<SocketRow>{};
}

std::vector<SocketRow> read_socket_tables() {
  std::vector<SocketRow> rows = read_socket_table(false);
  const auto v6 = read_socket_table(true);
  rows.insert(rows.end(), v6.begin(), v6.end());
  return rows;
}

std::vector<unsigned> listener_uids(const std::vector<SocketRow>& rows, const Endpoint& target) {
  // The kernel prefers a socket bound to the very address over one bound to
  // any; an IPv6 socket takes IPv4 as its mapped form.
  std::vector<Endpoint> levels;
  if (target.v6) {
    levels = {target, any_address(true, target.port)};
  } else {
    levels = {target, mapped(target), any_address(false, target.port), any_address(true, target.port)};
  }
  for (const auto& want : levels) {
    std::vector<unsigned> uids;
    for (const auto& r : rows)
      if (r.state == kListen && r.local == want) uids.push_back(r.uid);
    // Every listener at the first matching level is returned, repeats included, so a caller can
    // see that more than one owner is possible.
    if (!uids.empty()) return uids;
  }
  return {};
}

std::optional<unsigned> connection_uid(const std::vector<SocketRow>& rows, const Endpoint& local,
                                       const Endpoint& remote) {
  for (const auto& r : rows) {
    // Listening rows are skipped, so only sockets with a peer can match.
    if (r.state == kListen) continue;
    // An IPv4 pair also matches a tcp6 row that holds both ends in mapped form.
    const bool same = (r.local == local && r.remote == remote) ||
                      (!local.v6 && !remote.v6 && r.local == mapped(local) && r.remote == mapped(remote));
    if (same) return r.uid;
  }
  return std::nullopt;
}

std::string endpoint_text(const Endpoint& e) {
  // The buffer is sized for the longest IPv6 text and starts zeroed, so a failed conversion leaves
  // an empty address.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(e.v6 ? AF_INET6 : AF_INET, e.address.data(), text, sizeof text);
  return e.v6 ? "[" + std::string(text) + "]:" + std::to_string(e.port)
              : std::string(text) + ":" + std::to_string(e.port);
}

}  // namespace vantorel::platform::gtk
