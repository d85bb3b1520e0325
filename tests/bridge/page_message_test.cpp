// Reading a page's call text: unpaired surrogates, ids an answer can carry,
// nesting measured without recursion.
#include <gtest/gtest.h>

#include "app/page_message.hpp"
#include "base/utf8.hpp"

namespace vantorel {
namespace {

using platform::invalid_call_id;
using platform::json_depth;
using platform::parse_page_json;

TEST(PageJson, UnpairedSurrogatesMakeOnlyTheirStringInvalid) {
  struct Case {
    const char* text;
    const char* key;       // the member to look at
    bool valid_utf8;       // whether that member's text is valid UTF-8
    const char* expected;  // its text when it is
  };
  const Case cases[] = {
      {R"({"k": "\ud800", "o": "x"})", "k", false, nullptr},
      {R"({"k": "\uDC00", "o": "x"})", "k", false, nullptr},
      {R"({"k": "a\ud800b\udbff", "o": "x"})", "k", false, nullptr},
      {R"({"k": "\ud800\ud800\udc00", "o": "x"})", "k", false, nullptr},  // a lone high, then a pair
      {R"({"k": "\ud800", "o": "x"})", "o", true, "x"},                   // the others stay as they are
      {R"({"k": "\ud83d\ude00"})", "k", true, "\xF0\x9F\x98\x80"},        // a pair is one character
      {R"({"k": "\\ud800"})", "k", true, "\\ud800"},                      // an escaped backslash, no escape
      // Stand-ins the text holds already, escaped or raw, are left alone.
      {"{\"k\": \"\\ud800\", \"o\": \"\\ufdd0\\uFDD1 \xEF\xB7\x92\"}", "o", true,
       "\xEF\xB7\x90\xEF\xB7\x91 \xEF\xB7\x92"},
      {R"({"k": "\ud800", "n": {"d": ["\udfff"]}})", "k", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json v = parse_page_json(c.text);
    ASSERT_TRUE(v.is_object());
    const auto& s = v.at(c.key).get_ref<const std::string&>();
    EXPECT_EQ(utf8::is_valid(s), c.valid_utf8);
    if (c.expected) {
      EXPECT_EQ(s, c.expected);
    }
  }
  const json nested = parse_page_json(R"({"n": {"d": ["\udfff", "ok"]}})");
  EXPECT_FALSE(utf8::is_valid(nested["n"]["d"][0].get<std::string>()));
  EXPECT_EQ(nested["n"]["d"][1], "ok");
}

TEST(PageJson, OtherTextIsReadAsStrictJson) {
  for (const char* bad : {"not json", "{\"k\": \"\\ud800", "{\"k\": \"x\xff\"}", "{\"k\": \"\\uZZZZ\"}", ""})
    EXPECT_TRUE(parse_page_json(bad).is_discarded()) << bad;
  EXPECT_EQ(parse_page_json(R"({"id": 1, "a": [true, null]})"), json({{"id", 1}, {"a", {true, nullptr}}}));
  // Past the parser, a 200,000-deep value is as harmless as any other.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const json v = parse_page_json("{\"id\": " + deep + "}");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(json_depth(v["id"], 128), 129u);
  EXPECT_TRUE(invalid_call_id(v["id"]).has_value());
}

TEST(CallId, NumbersAndShortTextOnly) {
  const std::pair<json, bool> cases[] = {
      {1, true},
      {-7, true},
      {2.5, true},
      {"a1b2:3", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {std::string("\xED\xA0\x80"), false},
      {json::array({2}), false},
      {json::object(), false},
      {nullptr, false},
      {true, false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(!invalid_call_id(id).has_value(), ok) << id.dump();
  EXPECT_EQ(invalid_call_id(json::array()).value_or(""), "the call id is array, not a number or a string");
  EXPECT_EQ(invalid_call_id(std::string(200, 'x')).value_or(""), "the call id is 200 bytes long, more than 128");
}

TEST(JsonDepth, CountsLevelsAndStopsPastTheLimit) {
  EXPECT_EQ(json_depth(1, 128), 0u);
  EXPECT_EQ(json_depth(json::array(), 128), 1u);
  EXPECT_EQ(json_depth(json::parse(R"({"a": [1, {"b": []}], "c": {}})"), 128), 4u);
  EXPECT_EQ(platform::too_deep_member(json::parse(R"({"a": [[[]]], "b": 1})"), 2).value_or(""), "a");
  EXPECT_FALSE(platform::too_deep_member(json::parse(R"({"a": [[]], "b": 1})"), 2).has_value());
}

}  // namespace
}  // namespace vantorel
