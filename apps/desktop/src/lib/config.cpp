/*
 * Turns the page's JSON connection config into a ConnectionInfo. String members must be valid
 * UTF-8 and are trimmed of Unicode white space, while the password is kept exactly as sent. The
 * port falls back to 22 when it is absent or is not a non-negative integer, and only an integer
 * above 65535 fails. read_connection_info returns the first failure among host, port and username.
 */
#include "config.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "base/text.hpp"

namespace vantorel::desktop {
namespace {

// A member that is a string of valid UTF-8; anything else counts as absent.
const std::string* string_member(const json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return nullptr;
  const auto& s = it->get_ref<const std::string&>();
  // Invalid UTF-8 counts as absent, so a host with bad bytes fails as "Missing host".
  return utf8::is_valid(s) ? &s : nullptr;
}

// "password" exactly as sent (not trimmed, empty kept); none unless a string.
std::optional<std::string> read_password(const json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("password");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  // Unlike string_member, this applies no UTF-8 check, so the bytes are passed on as sent.
  return it->get<std::string>();
}

}  // namespace

std::string trim_white_space(std::string_view text) { return std::string(trim_unicode_space(text)); }

Result<std::uint16_t> read_port(const json& config) {
  if (!config.is_object()) return std::uint16_t{22};
  auto it = config.find("port");
  if (it == config.end()) return std::uint16_t{22};
  // Only integer JSON values are read. A negative number, a fraction or a string falls through to
  // 22. For example, -5 gives 22 and 22.5 gives 22.
  std::uint64_t n = 0;
  if (it->is_number_unsigned()) {
    n = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return std::uint16_t{22};
  }
  // For example, 70000 is read as unsigned, and since it is above 65535 the call fails with
  // "Invalid port 70000: ...".
  if (n > 65535) return fail(fmt::format("Invalid port {}: a TCP port is 0 to 65535", n));
  return static_cast<std::uint16_t>(n);
}

Result<sessions::ConnectionInfo> read_connection_info(const json& config) {
  sessions::ConnectionInfo info;
  const std::string* host = string_member(config, "host");
  // Presence is checked before trimming, so a host of "   " passes here and is stored as an empty
  // string.
  if (host == nullptr) return fail("Missing host");
  info.host = trim_white_space(*host);
  auto port = read_port(config);
  if (!port) return fail(port.error());
  info.port = *port;
  const std::string* user = string_member(config, "username");
  if (user == nullptr) return fail("Missing username");
  info.username = trim_white_space(*user);
  // When privateKey is missing, not a string or invalid, key_path keeps its default value.
  if (const std::string* key = string_member(config, "privateKey")) info.key_path = trim_white_space(*key);
  info.password = read_password(config);
  return info;
}

}  // namespace vantorel::desktop
