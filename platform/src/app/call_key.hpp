#pragma once
// The key of one launch: 16 random bytes written into the page bridge script;
// a page call that does not carry it is dropped.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantorel::platform {

class CallKey {
 public:
  // Draws the bytes from the operating system's random source.
  static Result<CallKey> generate();

  // Lower-case hexadecimal, 32 characters.
  const std::string& text() const { return text_; }
  // Constant-time comparison with what a call carried.
  bool matches(std::string_view presented) const;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::string text_;
};

}  // namespace vantorel::platform
