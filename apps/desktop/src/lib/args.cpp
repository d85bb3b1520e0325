/*
 * Reads single keys out of a page call's JSON argument value into typed results, turning each
 * mismatch into a text shaped by argument_error_text. Every getter looks its key up through find,
 * which treats a non-object argument as having no keys. It then checks the type, and for arrays
 * and arbitrary values the nesting depth. Finally it moves the value out of the argument object,
 * so a later read of the same key sees what the move left behind.
 */
#include "args.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "app/page_message.hpp"
#include "base/utf8.hpp"

namespace vantorel::desktop {

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

// Booleans and numbers show their value; strings, arrays and objects show only their kind. Signed
// and unsigned integers both read as "integer".
std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

std::size_t nesting_depth(const json& v, std::size_t limit) { return platform::json_depth(v, limit); }

json* ArgReader::find(std::string_view key) {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// The command appears twice. For command ssh_write and key data the text is "invalid args `data`
// for command `ssh_write`: command ssh_write missing required key data".
std::unexpected<std::string> ArgReader::missing(std::string_view key) const {
  return fail(argument_error_text(command_, key, fmt::format("command {} missing required key {}", command_, key)));
}

std::unexpected<std::string> ArgReader::invalid(std::string_view key, const json& v,
                                                std::string_view expected) const {
  return fail(
      argument_error_text(command_, key, fmt::format("invalid type: {}, expected {}", describe_json(v), expected)));
}

std::unexpected<std::string> ArgReader::too_deep(std::string_view key) const {
  return fail(
      argument_error_text(command_, key, fmt::format("recursion limit exceeded (more than {} levels)", kMaxNesting)));
}

Result<std::string> ArgReader::string(std::string_view key) {
  json* v = find(key);
  if (v == nullptr) return missing(key);
  if (!v->is_string()) return invalid(key, *v, "a string");
  // A reference into the argument object, so the return below moves the string out without a copy.
  auto& s = v->get_ref<std::string&>();
  // Text built in-process may hold raw bytes; a body only ever sees UTF-8.
  if (!utf8::is_valid(s))
    return fail(
        argument_error_text(command_, key, "invalid value: a string that is not valid UTF-8, expected a string"));
  return std::move(s);
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) {
  json* v = find(key);
  // An absent key and an explicit null both give an empty optional. A string is read again through
  // string() so it gets the same UTF-8 check.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, *v, "a string or null");
  auto s = string(key);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::uint16_t> ArgReader::u16(std::string_view key) {
  json* v = find(key);
  if (v == nullptr) return missing(key);
  // The JSON reader keeps integers written without fraction or exponent as
  // integers; 2222.0 and 1e3 arrive as floating point and are refused.
  std::uint64_t n = 0;
  // Non-negative signed integers count as well. A negative one gets "invalid value: integer `-1`,
  // expected u16" instead of the "invalid type" text given to non-integers.
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else if (v->is_number_integer()) {
    return fail(
        argument_error_text(command_, key, fmt::format("invalid value: {}, expected u16", describe_json(*v))));
  } else {
    return invalid(key, *v, "u16");
  }
  // 65536 passes the checks above and fails here with "invalid value: integer `65536`, expected
  // u16".
  if (n > std::numeric_limits<std::uint16_t>::max())
    return fail(
        argument_error_text(command_, key, fmt::format("invalid value: {}, expected u16", describe_json(*v))));
  return static_cast<std::uint16_t>(n);
}

Result<json> ArgReader::array(std::string_view key) {
  json* v = find(key);
  if (v == nullptr) return missing(key);
  if (!v->is_array()) return invalid(key, *v, "a sequence");
  // The depth count stops once past the limit, so 129 levels are refused without walking the whole
  // value.
  if (nesting_depth(*v) > kMaxNesting) return too_deep(key);
  return std::move(*v);
}

// There is no type check: any present value, null included, is returned.
Result<json> ArgReader::any(std::string_view key) {
  json* v = find(key);
  if (v == nullptr) return missing(key);
  if (nesting_depth(*v) > kMaxNesting) return too_deep(key);
  return std::move(*v);
}

}  // namespace vantorel::desktop
