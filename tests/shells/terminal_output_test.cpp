/*
 * Checks that TerminalDecoder turns a byte stream, split across arbitrary reads, into UTF-8 text.
 * It must hold back an unfinished multi-byte character until its other bytes arrive, and put kFffd
 * in place of ill-formed bytes. Each case feeds its reads, in order, to one fresh decoder, then
 * checks what finish() flushes at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/terminal_output.hpp"

namespace vantorel::sessions {
namespace {

const std::string kEuro = "\xE2\x82\xAC";      // 3 bytes
const std::string kGrin = "\xF0\x9F\x98\x80";  // 4 bytes
const std::string kFffd = "\xEF\xBF\xBD";

// reads[i] must make feed() return texts[i], so both vectors must be equally long, as the loop
// asserts.
struct SplitCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> texts;  // what each read yields
  std::string at_end;              // what finish() yields
};

TEST(TerminalDecoder, CarriesUnfinishedCharactersAcrossReads) {
  // clang-format off
  const std::vector<SplitCase> cases = {
      {"whole characters pass at once", {"a" + kEuro, kGrin}, {"a" + kEuro, kGrin}, ""},
      {"3-byte split 1+2", {"x" + kEuro.substr(0, 1), kEuro.substr(1) + "y"}, {"x", kEuro + "y"}, ""},
      {"3-byte split 2+1", {kEuro.substr(0, 2), kEuro.substr(2)}, {"", kEuro}, ""},
      {"4-byte split 3+1", {kGrin.substr(0, 3), kGrin.substr(3)}, {"", kGrin}, ""},
      {"4-byte over three reads", {kGrin.substr(0, 1), kGrin.substr(1, 2), kGrin.substr(3)}, {"", "", kGrin}, ""},
      {"lead byte then ASCII is ill-formed", {"a\xE2", "b"}, {"a", kFffd + "b"}, ""},
      {"stray continuation byte", {"\x80" "a"}, {kFffd + "a"}, ""},
      {"truncated character at end of stream", {"ok" + kGrin.substr(0, 2)}, {"ok"}, kFffd},
      {"invalid lead is not held back", {"a\xFF"}, {"a" + kFffd}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalDecoder d;
    ASSERT_EQ(c.reads.size(), c.texts.size());
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(d.feed(c.reads[i]), c.texts[i]) << "read " << i;
    // finish() yields text only while bytes are held back: in the truncated case, two bytes of
    // kGrin remain and come out as one kFffd.
    EXPECT_EQ(d.finish(), c.at_end);
  }
}

// Reads of 8192 bytes with a 3- and a 4-byte character across each boundary.
TEST(TerminalDecoder, FullReadBuffersSplitAtTheBoundary) {
  for (const std::string& ch : {kEuro, kGrin}) {
    for (std::size_t cut = 1; cut < ch.size(); ++cut) {
      // With cut = 1 and kEuro, the stream is 8191 'a', three bytes, then 8190 'b', so the first
      // 8192-byte read ends one byte into the character.
      std::string stream = std::string(8192 - cut, 'a') + ch + std::string(8192 - (ch.size() - cut), 'b');
      TerminalDecoder d;
      const std::string first = d.feed(std::string_view(stream).substr(0, 8192));
      const std::string second = d.feed(std::string_view(stream).substr(8192));
      EXPECT_EQ(first, std::string(8192 - cut, 'a'));
      EXPECT_EQ(second, ch + std::string(8192 - (ch.size() - cut), 'b'));
      EXPECT_EQ(first + second, stream);
    }
  }
}

TEST(TerminalDataPayload, KeysInOrderAndSameTextTwice) {
  // The expected text fixes both the key order and that output and raw carry the same string.
  EXPECT_EQ(terminal_data_payload("s1", "hi\r\n").dump(),
            R"({"data":{"output":"hi\r\n","raw":"hi\r\n"},"sessionId":"s1"})");
}

}  // namespace
}  // namespace vantorel::sessions
