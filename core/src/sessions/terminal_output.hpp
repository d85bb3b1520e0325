#pragma once
// Turns the byte stream of a shell into text chunks for the page. A character
// whose bytes are split between two reads is held back until it is whole;
// only really ill-formed bytes become U+FFFD.
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vantorel::sessions {

class TerminalDecoder {
 public:
  // The text of `bytes` after what was held back; may be empty.
  std::string feed(std::string_view bytes);
  // At the end of the stream an unfinished character is ill-formed.
  std::string finish();

 private:
  std::string carry_;  // at most 3 bytes of an unfinished character
};

// The "ssh:terminal-data" payload for one chunk.
json terminal_data_payload(const std::string& session_id, const std::string& text);

}  // namespace vantorel::sessions
