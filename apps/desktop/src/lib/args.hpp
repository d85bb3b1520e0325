#pragma once
// Decoding of a page call's arguments, one key at a time. Values are moved
// out of the call's argument object, never copied, so a huge or deeply nested
// value costs nothing to hand to a body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vantorel::desktop {

// "invalid args `{key}` for command `{command}`: {problem}"
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view problem);
// How deep arrays and objects may nest inside one argument. Bodies hand such
// values on (to a provider, to a file) with recursive code, so a deeper one
// is refused here instead of exhausting a worker's stack.
inline constexpr std::size_t kMaxNesting = 128;
// Levels of arrays and objects in `v` (0 for a scalar), counted without
// recursion and stopping once past `limit`.
std::size_t nesting_depth(const json& v, std::size_t limit = kMaxNesting);

// What a JSON value is, for error texts; never its content.
std::string describe_json(const json& v);

class ArgReader {
 public:
  // `args` is the call's own argument value; a non-object has no members.
  ArgReader(std::string_view command, json& args) : command_(command), args_(args) {}

  Result<std::string> string(std::string_view key);
  Result<std::optional<std::string>> optional_string(std::string_view key);
  Result<std::uint16_t> u16(std::string_view key);
  Result<json> array(std::string_view key);
  Result<json> any(std::string_view key);

 private:
  json* find(std::string_view key);
  std::unexpected<std::string> missing(std::string_view key) const;
  std::unexpected<std::string> invalid(std::string_view key, const json& v, std::string_view expected) const;
  std::unexpected<std::string> too_deep(std::string_view key) const;

  std::string_view command_;
  json& args_;
};

// Argument kinds of the command table: a key read by one ArgReader member.
template <class T, Result<T> (ArgReader::*Read)(std::string_view)>
struct ArgKind {
  std::string_view key;
  using value_type = T;
  Result<value_type> read(ArgReader& r) const { return (r.*Read)(key); }
};
using Str = ArgKind<std::string, &ArgReader::string>;
using OptStr = ArgKind<std::optional<std::string>, &ArgReader::optional_string>;
using U16 = ArgKind<std::uint16_t, &ArgReader::u16>;
using Arr = ArgKind<json, &ArgReader::array>;
using Any = ArgKind<json, &ArgReader::any>;

}  // namespace vantorel::desktop
