/*
 * Draws the per-launch key from getrandom, keeps it as lower-case hex, and compares presented keys
 * with that text.
 */
#include "app/call_key.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/errors.hpp"

namespace vantorel::platform {

Result<CallKey> CallKey::generate() {
  CallKey key;
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked or fail with EINTR, so it loops until all 16 are
  // drawn.
  while (got < key.bytes_.size()) {
    ssize_t n = ::getrandom(key.bytes_.data() + got, key.bytes_.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  key.text_.reserve(32);
  for (auto b : key.bytes_) {
    key.text_.push_back(kHex[b >> 4]);
    key.text_.push_back(kHex[b & 15]);
  }
  return key;
}

bool CallKey::matches(std::string_view presented) const {
  // Only the length can end the comparison early; every character pair is XOR-ed and OR-ed in, so
  // all positions are visited.
  if (presented.size() != text_.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < text_.size(); ++i) diff |= static_cast<unsigned char>(presented[i] ^ text_[i]);
  return diff == 0;
}

}  // namespace vantorel::platform
