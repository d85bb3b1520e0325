#pragma once
// Where a connection goes and as whom: what the page's connection config
// gives, what every connection of a session is opened with, and what a
// registered connection keeps of it. The password is never written to a
// diagnostic line or an error text.
#include <cstdint>
#include <optional>
#include <string>

namespace vantorel::sessions {

struct ConnectionInfo {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  // The private-key file to log in with; none: the SSH agent, then the
  // default key files, unless a password is given.
  std::optional<std::string> key_path;
  std::optional<std::string> password;
};

}  // namespace vantorel::sessions
