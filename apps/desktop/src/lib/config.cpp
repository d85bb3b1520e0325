#include "config.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace vantorel::desktop {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i` of valid UTF-8 text; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

// A member that is a string of valid UTF-8; anything else counts as absent.
const std::string* string_member(const json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return nullptr;
  const auto& s = it->get_ref<const std::string&>();
  return utf8::is_valid(s) ? &s : nullptr;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, i, c);
    if (!is_white_space(c)) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

Result<std::uint16_t> read_port(const json& config) {
  if (!config.is_object()) return std::uint16_t{22};
  auto it = config.find("port");
  if (it == config.end()) return std::uint16_t{22};
  std::uint64_t n = 0;
  if (it->is_number_unsigned()) {
    n = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return std::uint16_t{22};
  }
  if (n > 65535) return fail(fmt::format("Invalid port {}: a TCP port is 0 to 65535", n));
  return static_cast<std::uint16_t>(n);
}

Result<ConnectionTarget> read_connection_target(const json& config) {
  ConnectionTarget t;
  const std::string* host = string_member(config, "host");
  if (host == nullptr) return fail("Missing host");
  t.host = trim_white_space(*host);
  auto port = read_port(config);
  if (!port) return fail(port.error());
  t.port = *port;
  const std::string* user = string_member(config, "username");
  if (user == nullptr) return fail("Missing username");
  t.username = trim_white_space(*user);
  if (const std::string* key = string_member(config, "privateKey")) t.key_path = trim_white_space(*key);
  return t;
}

std::optional<std::string> read_password(const json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("password");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vantorel::desktop
