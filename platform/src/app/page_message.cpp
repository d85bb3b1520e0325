/*
 * Checks and repairs JSON sent by the page. parse_page_json lets text with unpaired surrogate
 * escapes parse: it swaps each escape for one of a noncharacter the text does not use, parses,
 * then turns that character back into a WTF-8 U+D800 in string values. too_deep_member and
 * member_with_nul inspect parsed arguments and name the first offending top-level member for the
 * route's error text; invalid_call_id checks a call id. Every walk keeps an explicit stack instead
 * of recursing, so deeply nested input cannot exhaust the call stack.
 */
#include "app/page_message.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace vantorel::platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at` (the backslash), or -1.
int escape_at(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hex_value(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Offsets of the escapes of unpaired surrogates inside string literals.
std::vector<std::size_t> lone_surrogates(std::string_view s) {
  std::vector<std::size_t> out;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Outside strings only a quote matters; inside, a backslash escape is skipped whole, so an
    // escaped quote does not end the string.
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int unit = escape_at(s, i);
      if (unit < 0) {
        ++i;  // a one-character escape
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escape_at(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;
          continue;
        }
        // A high surrogate followed by anything else, or a low one alone, is recorded at its
        // backslash.
        out.push_back(i);
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.push_back(i);
      }
      // With the loop's own increment this steps past the 6-character escape.
      i += 5;
    }
  }
  return out;
}

// Stand-ins, noncharacters U+FDD0..U+FDEF; one the text does not hold already
// marks where the unpaired surrogates were.
std::optional<char32_t> free_marker(std::string_view s) {
  for (char32_t cp = 0xFDD0; cp <= 0xFDEF; ++cp) {
    // The three UTF-8 bytes of the code point: U+FDD0 gives EF B7 90.
    const std::array<char, 3> raw = {'\xEF', static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                     static_cast<char>(0x80 | (cp & 0x3F))};
    if (s.find(std::string_view(raw.data(), raw.size())) != std::string_view::npos) continue;
    const std::string esc = fmt::format("{:04x}", static_cast<unsigned>(cp));
    bool escaped = false;
    for (std::size_t at = s.find("\\u"); at != std::string_view::npos && !escaped; at = s.find("\\u", at + 1))
      escaped = at + 6 <= s.size() && std::equal(esc.begin(), esc.end(), s.begin() + at + 2, [](char a, char b) {
                  return a == (b >= 'A' && b <= 'F' ? static_cast<char>(b - 'A' + 'a') : b);
                });
    if (!escaped) return cp;
  }
  return std::nullopt;
}

void replace_in_strings(json& root, std::string_view from, std::string_view to) {
  std::vector<json*> todo{&root};
  while (!todo.empty()) {
    json* at = todo.back();
    todo.pop_back();
    if (at->is_string()) {
      auto& s = at->get_ref<std::string&>();
      // The search resumes after the inserted text, so a replacement is never scanned again.
      for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    } else if (at->is_structured()) {
      for (auto& child : *at) todo.push_back(&child);
    }
  }
}

}  // namespace

json parse_page_json(std::string_view text) {
  const auto lone = lone_surrogates(text);
  // Text without unpaired surrogates is parsed as is; a parse error comes back as a discarded
  // value, not as an exception.
  if (lone.empty()) return json::parse(text, nullptr, false);
  const auto marker = free_marker(text);
  // Only text that holds every stand-in already gets here; it is refused whole.
  if (!marker) return json(json::value_t::discarded);
  const std::string esc = fmt::format("\\u{:04x}", static_cast<unsigned>(*marker));
  std::string fixed(text);
  // Each escape and its replacement are both 6 characters long, so the recorded offsets stay valid
  // as earlier ones are replaced.
  for (const std::size_t at : lone) fixed.replace(at, 6, esc);
  json v = json::parse(fixed, nullptr, false);
  if (v.is_discarded()) return v;
  const char32_t cp = *marker;
  const std::string mark = {'\xEF', static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                            static_cast<char>(0x80 | (cp & 0x3F))};
  // U+D800 in WTF-8: no UTF-8 check lets it through.
  replace_in_strings(v, mark, "\xED\xA0\x80");
  return v;
}

std::optional<std::string> invalid_call_id(const json& id) {
  // Any JSON number is accepted without a check of its size or sign.
  if (id.is_number()) return std::nullopt;
  if (!id.is_string()) return fmt::format("the call id is {}, not a number or a string", id.type_name());
  const auto& s = id.get_ref<const std::string&>();
  // A string is limited to kMaxCallIdBytes bytes and must be valid UTF-8; any other type is
  // refused by name, as in "the call id is null, not a number or a string".
  if (s.size() > kMaxCallIdBytes)
    return fmt::format("the call id is {} bytes long, more than {}", s.size(), kMaxCallIdBytes);
  if (!utf8::is_valid(s)) return std::string("the call id is not valid UTF-8");
  return std::nullopt;
}

// A scalar has depth 0 and each container level adds one: {"a":[1]} has depth 2. The walk stops
// once it passes limit, so a result above limit may be less than the true depth.
std::size_t json_depth(const json& v, std::size_t limit) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    for (const auto& child : *at)
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Each member value is measured alone, so the args object's own level is not counted: with limit
// 1, {"k":[[1]]} names "k". Non-object args have no members and pass.
std::optional<std::string> too_deep_member(const json& args, std::size_t limit) {
  if (!args.is_object()) return std::nullopt;
  for (auto it = args.begin(); it != args.end(); ++it)
    if (json_depth(*it, limit) > limit) return it.key();
  return std::nullopt;
}

namespace {
// Looks at object keys as well as string values at every level.
bool holds_nul(const json& v) {
  std::vector<const json*> todo{&v};
  while (!todo.empty()) {
    const json* at = todo.back();
    todo.pop_back();
    if (at->is_string()) {
      if (at->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
    } else if (at->is_object()) {
      for (auto it = at->begin(); it != at->end(); ++it) {
        if (it.key().find('\0') != std::string::npos) return true;
        todo.push_back(&*it);
      }
    } else if (at->is_array()) {
      for (const auto& child : *at) todo.push_back(&child);
    }
  }
  return false;
}
}  // namespace

// Returns the first top-level key whose own name or value, at any depth, holds a NUL.
std::optional<std::string> member_with_nul(const json& args) {
  if (!args.is_object()) return std::nullopt;
  for (auto it = args.begin(); it != args.end(); ++it)
    if (it.key().find('\0') != std::string::npos || holds_nul(*it)) return it.key();
  return std::nullopt;
}

}  // namespace vantorel::platform
