/*
 * Tests for the utf8 helpers: lossy replacement with is_valid checked against it, incomplete_tail
 * for input that may be cut mid-character, and floor_char_boundary for cutting at a byte index.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {
using namespace vantorel;

// The text lossy writes for each ill-formed subpart.
const std::string R = "\xEF\xBF\xBD";

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Utf8, LossyReplacesMaximalSubparts) {
  const LossyCase cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"truncated 3-byte at end", "a\xE2\x82", "a" + R},
      {"truncated 4-byte then ascii", "\xF0\x9F\x98z", R + "z"},
      {"overlong 2-byte", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead", "\xFF", R},
      {"E0 needs A0..BF", "\xE0\x80\x80", R + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << c.name;
    // is_valid must agree with lossy: the input is valid exactly when lossy leaves it unchanged.
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.name;
  }
}

// Counts trailing bytes that start a character cut short by the end of input. Ill-formed bytes
// give 0, so only a tail that more bytes could complete is counted.
TEST(Utf8, IncompleteTailKeepsOnlyUnfinishedCharacters) {
  // clang-format off
  const std::pair<std::string, std::size_t> cases[] = {
      {"abc", 0},
      {"a\xE2", 1},
      {"a\xE2\x82", 2},
      {"a\xF0\x9F\x98", 3},
      {"a\xE2\x82\xAC", 0},  // complete
      {"a\xE0\x80", 0},      // ill-formed, not unfinished
      {"a\x80", 0},
      {"\xF0\x9F", 2},
      {"", 0},
  };
  // clang-format on
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8::incomplete_tail(in), want) << testing::PrintToString(in);
}

TEST(Utf8, FloorCharBoundary) {
  const std::string s = "a\u20ACb";  // a € b: the euro sign is 3 bytes
  EXPECT_EQ(utf8::floor_char_boundary(s, 0), 0u);
  EXPECT_EQ(utf8::floor_char_boundary(s, 1), 1u);
  EXPECT_EQ(utf8::floor_char_boundary(s, 2), 1u);
  // Indexes 2 and 3 fall inside the 3-byte sign that starts at 1, so both round down to 1.
  EXPECT_EQ(utf8::floor_char_boundary(s, 3), 1u);
  EXPECT_EQ(utf8::floor_char_boundary(s, 4), 4u);
  // An index past the end clamps to the size.
  EXPECT_EQ(utf8::floor_char_boundary(s, 99), s.size());
}

}  // namespace
