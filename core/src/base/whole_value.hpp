#pragma once
// Values that reach the system as C strings (paths, program arguments,
// options of the C libraries) end at their first NUL byte. Such a value is
// refused before it is used, never cut short.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace vantorel {

inline bool has_nul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

// "Invalid {what}: it contains a NUL byte"
inline std::string nul_error_text(std::string_view what) {
  std::string text = "Invalid ";
  text += what;
  text += ": it contains a NUL byte";
  return text;
}

// Success when `value` holds no NUL byte, else the refusal naming `what`.
inline Status whole_value(std::string_view what, std::string_view value) {
  if (has_nul(value)) return fail(nul_error_text(what));
  return {};
}

// The first of several named values that holds a NUL byte is refused.
inline Status whole_values(std::initializer_list<std::pair<std::string_view, std::string_view>> named) {
  for (const auto& [what, value] : named)
    if (has_nul(value)) return fail(nul_error_text(what));
  return {};
}

}  // namespace vantorel
