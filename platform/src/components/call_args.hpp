#pragma once
// Reading a component command's arguments; a missing or mistyped one is the
// window shell's argument error naming the command and the key.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vantorel::platform::components {

class CallArgs {
 public:
  CallArgs(std::string_view command, const json& args) : command_(command), args_(args) {}

  Result<std::string> string(const char* key) const;
  Result<std::optional<std::string>> opt_string(const char* key) const;
  Result<bool> flag(const char* key, bool fallback) const;  // absent or null: fallback
  Result<double> number(const char* key) const;
  Result<std::uint32_t> rid(const char* key) const;
  // The member, or null when absent.
  const json& value(const char* key) const;
  // A nested options object ("options": {...}); absent or null is empty.
  Result<CallArgs> object(const char* key) const;

  Status error(const char* key, std::string_view problem) const;

 private:
  std::string_view command_;
  const json& args_;
};

}  // namespace vantorel::platform::components
