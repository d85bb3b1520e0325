/*
 * Reads typed members from a command's args object, turning a missing or mistyped key into an
 * error that names the key and the command. Every lookup goes through value(), which yields a
 * shared null for an absent key or a non-object args, so an absent key and an explicit null are
 * treated alike. object() wraps a nested member in a CallArgs that reports errors under the same
 * command.
 */
#include "components/call_args.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "components/resources.hpp"

namespace vantorel::platform::components {

namespace {
// Static, so value() can return a reference that outlives the call.
const json& null_json() {
  static const json n;
  return n;
}
const json& empty_object() {
  static const json o = json::object();
  return o;
}
}  // namespace

const json& CallArgs::value(const char* key) const {
  if (!args_.is_object()) return null_json();
  auto it = args_.find(key);
  return it == args_.end() ? null_json() : *it;
}

Status CallArgs::error(const char* key, std::string_view problem) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, problem));
}

Result<std::string> CallArgs::string(const char* key) const {
  const json& v = value(key);
  // The missing-key text is itself wrapped by error(), so the command and the key appear in both
  // parts of the message.
  if (v.is_null()) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)).error());
  // A string holding invalid UTF-8, such as one carrying the WTF-8 bytes parse_page_json keeps for
  // an unpaired surrogate, is refused as a wrong type.
  if (!v.is_string() || !utf8::is_valid(v.get_ref<const std::string&>()))
    return fail(error(key, "invalid type: expected a string").error());
  return v.get<std::string>();
}

Result<std::optional<std::string>> CallArgs::opt_string(const char* key) const {
  const json& v = value(key);
  if (v.is_null()) return std::optional<std::string>{};
  auto s = string(key);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<bool> CallArgs::flag(const char* key, bool fallback) const {
  const json& v = value(key);
  if (v.is_null()) return fallback;
  if (!v.is_boolean()) return fail(error(key, "invalid type: expected a boolean").error());
  return v.get<bool>();
}

Result<double> CallArgs::number(const char* key) const {
  const json& v = value(key);
  if (v.is_null()) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)).error());
  if (!v.is_number()) return fail(error(key, "invalid type: expected a number").error());
  return v.get<double>();
}

Result<std::uint32_t> CallArgs::rid(const char* key) const {
  const json& v = value(key);
  if (v.is_null()) return fail(error(key, fmt::format("command {} missing required key {}", command_, key)).error());
  auto r = rid_of(v);
  if (!r) return fail(error(key, "invalid type: expected a resource id").error());
  return *r;
}

Result<CallArgs> CallArgs::object(const char* key) const {
  const json& v = value(key);
  // An absent options object reads as empty, so every flag inside it takes its fallback.
  if (v.is_null()) return CallArgs(command_, empty_object());
  if (!v.is_object()) return fail(error(key, "invalid type: expected an object").error());
  return CallArgs(command_, v);
}

}  // namespace vantorel::platform::components
