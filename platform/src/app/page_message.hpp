#pragma once
// The text a page posts for one call, {"key", "id", "cmd", "args"}, read so
// that no message can crash the process or leave a call without its answer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vantorel::platform {

// Longest id an answer is sent back under.
inline constexpr std::size_t kMaxCallIdBytes = 128;
// Deepest argument object a component call takes, as for the system's commands.
inline constexpr std::size_t kMaxArgNesting = 128;

// Parses JSON text. The page's JSON.stringify writes a string holding an
// unpaired UTF-16 surrogate as the escape "\ud800", which strict JSON
// refuses; here such an escape becomes the bytes of its WTF-8 form, so the
// string holding it is not valid UTF-8 and the key that holds it fails like
// any other string that is not. Discarded on any other error.
json parse_page_json(std::string_view text);

// Why `id` cannot identify a call's answer (only a number, or valid UTF-8
// text of at most kMaxCallIdBytes, can); nothing when it can.
std::optional<std::string> invalid_call_id(const json& id);

// Nesting depth of `v` (0 for a scalar, 1 for a flat array or object);
// stops counting once past `limit`. Never recurses.
std::size_t json_depth(const json& v, std::size_t limit);

// The first top-level member of `args` nested deeper than `limit`, if any.
std::optional<std::string> too_deep_member(const json& args, std::size_t limit);

// The first member of `args` holding a string (or an object key) with a NUL
// byte anywhere inside it; such a value would be cut short by a C call.
std::optional<std::string> member_with_nul(const json& args);

}  // namespace vantorel::platform
