/*
 * Table tests for the text helpers quoted_literal, trim_unicode_space and rfc3339_utc. Each case
 * pairs an input with the exact output expected, and each loop streams the expected text or the
 * input so a failing row names itself.
 */
#include "base/text.hpp"
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(QuotedLiteral, EscapesLikeAStringLiteral) {
  // clang-format off
  const QuoteCase cases[] = {
      {"/home/u/.ssh/id_rsa", R"("/home/u/.ssh/id_rsa")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"it's", R"("it\'s")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there", R"("tab\there")"},
      {"line\nfeed\r", R"("line\nfeed\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\""},
      {"sep\xE2\x80\xA8", R"("sep\u{2028}")"},
      // Bytes outside UTF-8: a stray continuation, a lone lead, a cut-off
      // sequence, an overlong form and an encoded surrogate.
      {"a\x80" "b", R"("a\x80b")"},
      {"\xFF", R"("\xFF")"},
      {"x\xE2\x82", R"("x\xE2\x82")"},
      {"\xC0\xAF", R"("\xC0\xAF")"},
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},
      {"\xE2\x82" "A", R"("\xE2\x82A")"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.in), c.out) << c.out;
}

// Only the two ends are trimmed, and the inner double space survives.
TEST(TrimUnicodeSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"OpenSSH_9.2p1\n", "OpenSSH_9.2p1"},
      {" \t\r\n\v\fkey comment \n", "key comment"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9\xC2\x85", "x"},
      {"a  b", "a  b"},
      {"", ""},
      {" \n ", ""},
      // U+200B ZERO WIDTH SPACE is not White_Space.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

// A zero nanosecond field prints no fraction. Otherwise digits come in groups of three, the fewest
// that keep every non-zero digit: 120000000 ns gives .120, 123456000 gives .123456, and 1 ns needs
// all nine, .000000001.
TEST(Rfc3339Utc, FractionOnlyAsLongAsNeeded) {
  const std::pair<timespec, std::string> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1781234567, 0}, "2026-06-12T03:22:47+00:00"},
      {{1781234567, 120000000}, "2026-06-12T03:22:47.120+00:00"},
      {{1781234567, 1000000}, "2026-06-12T03:22:47.001+00:00"},
      {{1781234567, 123456000}, "2026-06-12T03:22:47.123456+00:00"},
      {{1781234567, 1000}, "2026-06-12T03:22:47.000001+00:00"},
      {{1781234567, 123456789}, "2026-06-12T03:22:47.123456789+00:00"},
      {{1781234567, 1}, "2026-06-12T03:22:47.000000001+00:00"},
      {{951782400, 0}, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& [t, out] : cases) EXPECT_EQ(rfc3339_utc(t), out);
}

}  // namespace
}  // namespace vantorel
