#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vantorel {
namespace {

// Judges by the lead byte alone and gives 0 for continuation bytes, C0, C1 and leads above F4; the
// continuation bytes are checked afterwards by utf8::is_valid.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Expects a sequence already checked as well-formed; it masks the lead's payload bits and shifts 6
// bits per continuation byte, e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Controls, line and paragraph separators, and the invisible format
// characters that would make a path read differently than it is.
bool unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// clang-format off
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000"};
// clang-format on

}  // namespace

std::string quoted_literal(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(bytes[i]));
    // substr clamps at the end, so seq is shorter than len when the input stops mid-character.
    const std::string_view seq = len == 0 ? std::string_view{} : bytes.substr(i, len);
    // Example: input ending in E2 82 gives len 3 but a seq of size 2, so it emits \xE2, and then
    // 82 (length 0) emits \x82.
    if (len == 0 || seq.size() < len || !utf8::is_valid(seq)) {
      // Each byte of an ill-formed sequence is escaped on its own; the next
      // byte starts a fresh attempt.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    const char32_t c = decode(seq);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (unprintable(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out += seq;
    }
    // Copying seq rather than re-encoding c keeps the input's exact bytes.
    i += len;
  }
  out += '"';
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto leading = [&] { return std::ranges::find_if(kWhiteSpace, [&](auto w) { return text.starts_with(w); }); };
  const auto trailing = [&] { return std::ranges::find_if(kWhiteSpace, [&](auto w) { return text.ends_with(w); }); };
  for (auto w = leading(); w != kWhiteSpace.end(); w = leading()) text.remove_prefix(w->size());
  for (auto w = trailing(); w != kWhiteSpace.end(); w = trailing()) text.remove_suffix(w->size());
  return text;
}

// Works on bytes: UTF-8 multibyte bytes are all 0x80 or above, so they never fall in A-Z and pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vantorel
