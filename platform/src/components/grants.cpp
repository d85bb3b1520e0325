/*
 * Matches shell-style globs and decides whether the page may call a command. GrantTable maps each
 * allowed name to its records and keeps a separate deny list. allows checks the deny list first,
 * then needs one record whose content rule and window patterns both match.
 */
#include "components/grants.hpp"

#include <algorithm>

namespace vantorel::platform::components {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remember the star and the text position it began at; a later mismatch retries with the
      // star taking one more character.
      star = p++;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      char want = pattern[p];
      std::size_t step = 1;
      // A lone backslash at the end of the pattern is compared as itself.
      if (want == '\\' && p + 1 < pattern.size()) {
        want = pattern[p + 1];
        step = 2;
      } else if (want == '?') {
        ++p;
        ++t;
        continue;
      }
      if (want == text[t]) {
        p += step;
        ++t;
        continue;
      }
    }
    // E.g. "a*b" on "aab": '*' is recorded at text 1, 'b' fails on 'a', so the star takes it and
    // 'b' matches next.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string plugin_command(std::string_view component, std::string_view command) {
  std::string s = "plugin:";
  s += component;
  s += '|';
  s += command;
  return s;
}

void GrantTable::allow(std::string command, GrantRecord record) {
  allowed_[std::move(command)].push_back(std::move(record));
}

void GrantTable::deny(std::string command) { denied_.push_back(std::move(command)); }

bool GrantTable::allows(std::string_view command, std::string_view window_label, std::string_view origin,
                        bool local) const {
  // A denied name loses even when records allow it.
  if (std::find(denied_.begin(), denied_.end(), command) != denied_.end()) return false;
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return false;
  for (const auto& r : it->second) {
    // Local records ignore the origin; remote ones ignore the local flag.
    const bool content_ok = r.local_only ? local : glob_match(r.remote_url_pattern, origin);
    if (!content_ok) continue;
    // The page's calls carry no webview label of their own: a window's one web view shares its label.
    const bool window_ok = std::any_of(r.window_patterns.begin(), r.window_patterns.end(),
                                       [&](const std::string& p) { return glob_match(p, window_label); });
    const bool webview_ok = std::any_of(r.webview_patterns.begin(), r.webview_patterns.end(),
                                        [&](const std::string& p) { return glob_match(p, window_label); });
    // A record whose two pattern lists are both empty grants no window.
    if (window_ok || webview_ok) return true;
  }
  return false;
}

std::vector<std::string> GrantTable::allowed_commands() const {
  std::vector<std::string> out;
  out.reserve(allowed_.size());
  // std::map keeps its keys ordered, so the names come out sorted.
  for (const auto& [name, records] : allowed_) out.push_back(name);
  return out;
}

}  // namespace vantorel::platform::components
