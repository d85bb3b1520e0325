/*
 * Decodes a shell's output bytes into text chunks. feed puts any held-back bytes before the new
 * ones, decodes all but the unfinished trailing character that utf8::incomplete_tail reports, and
 * holds that tail for the next call; finish decodes what is still held. Valid input is copied as
 * it is; anything else goes through utf8::lossy.
 */
#include "sessions/terminal_output.hpp"

#include "base/utf8.hpp"

namespace vantorel::sessions {
namespace {
std::string decode(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  return utf8::lossy(bytes);
}
}  // namespace

std::string TerminalDecoder::feed(std::string_view bytes) {
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(bytes);
    // From here `bytes` views `joined`. For example, if two bytes of a three-byte character are
    // held and the next read brings its third byte and "ab", all five bytes decode at once and
    // nothing is held.
    bytes = joined;
  }
  const std::size_t keep = utf8::incomplete_tail(bytes);
  std::string text = decode(bytes.substr(0, bytes.size() - keep));
  carry_.assign(bytes.substr(bytes.size() - keep));
  return text;
}

std::string TerminalDecoder::finish() {
  std::string text = decode(carry_);
  carry_.clear();
  return text;
}

json terminal_data_payload(const std::string& session_id, const std::string& text) {
  return json{{"sessionId", session_id}, {"data", json{{"raw", text}, {"output", text}}}};
}

}  // namespace vantorel::sessions
