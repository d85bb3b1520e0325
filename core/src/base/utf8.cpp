#include "base/utf8.hpp"

namespace vantorel::utf8 {
namespace {

// Length of the well-formed prefix of a character starting at s[i] (up to
// the whole character), and whether the character is complete.
struct Step {
  std::size_t len;  // bytes consumed: a whole character, or the maximal subpart
  bool ok;          // a whole, well-formed character
};

Step step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    const unsigned char t = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (t < l || t > h) return {k, false};
  }
  return {need + 1, true};
}

}  // namespace

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Step st = step(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Step st = step(s, i);
    if (st.ok)
      out.append(s.substr(i, st.len));
    else
      out.append("\xEF\xBF\xBD");
    i += st.len;
  }
  return out;
}

std::size_t incomplete_tail(std::string_view s) {
  // Look back at most 3 bytes for a lead byte whose character runs past the end.
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t i = n - back;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking
    if (c < 0xC2 || c > 0xF4) return 0;
    Step st = step(s, i);
    // Unfinished only if every byte present is a valid prefix and it ran out.
    if (!st.ok && i + st.len == n && st.len == back) return back;
    return 0;
  }
  return 0;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace vantorel::utf8
