// Decoding one argument by key, as the page sends it (parsed from JSON text,
// so 2222.0 and 1e3 arrive as the reader keeps them).
#include <gtest/gtest.h>

#include "args.hpp"

namespace vantorel::desktop {
namespace {

// Which ArgReader accessor decode calls for a row.
enum class Kind { string, optional, u16, array, any };

struct Row {
  Kind kind;
  const char* args;  // JSON text of the argument object
  bool ok;
  // Compared after parsing, so spacing inside this text does not matter.
  const char* value;  // expected value as JSON text when ok
};

// Runs one accessor on key k for command cmd and turns its Result into JSON. An error becomes an
// object with an error member, and an absent optional string becomes null.
json decode(Kind kind, json& args) {
  ArgReader r("cmd", args);
  auto as_json = [](auto res) -> json {
    if (!res) return json{{"error", res.error()}};
    // optional_string yields an optional inside the Result, which is unwrapped here. Every other
    // accessor's value converts directly.
    if constexpr (std::is_same_v<std::decay_t<decltype(*res)>, std::optional<std::string>>)
      return *res ? json(**res) : json(nullptr);
    else
      return json(*res);
  };
  switch (kind) {
    case Kind::string: return as_json(r.string("k"));
    case Kind::optional: return as_json(r.optional_string("k"));
    case Kind::u16: return as_json(r.u16("k"));
    case Kind::array: return as_json(r.array("k"));
    case Kind::any: return as_json(r.any("k"));
  }
  // Reached only for a Kind outside the enum, giving a null value.
  return {};
}

// Extra members are ignored and key matching is case sensitive. u16 takes only non-negative
// integers up to 65535 and refuses numbers read as floating point, even whole ones.
// optional_string accepts null or absence, and any accepts everything but a missing key.
TEST(ArgumentDecoding, EachKindAcceptsAndRefusesAsThePageMustSend) {
  const Row rows[] = {
      {Kind::string, R"({"k": "v"})", true, R"("v")"},
      {Kind::string, R"({"k": ""})", true, R"("")"},
      {Kind::string, R"({"k": "v", "other": 1})", true, R"("v")"},
      {Kind::string, R"({"k": null})", false, ""},
      {Kind::string, R"({})", false, ""},
      {Kind::string, R"({"K": "v"})", false, ""},
      {Kind::string, R"({"k": 5})", false, ""},
      {Kind::string, R"({"k": ["v"]})", false, ""},
      {Kind::string, R"({"k": {"v": 1}})", false, ""},
      {Kind::string, R"({"k": true})", false, ""},
      {Kind::optional, R"({"k": "v"})", true, R"("v")"},
      {Kind::optional, R"({"k": null})", true, "null"},
      {Kind::optional, R"({})", true, "null"},
      {Kind::optional, R"({"k": 5})", false, ""},
      {Kind::optional, R"({"k": false})", false, ""},
      {Kind::optional, R"({"k": []})", false, ""},
      {Kind::u16, R"({"k": 0})", true, "0"},
      {Kind::u16, R"({"k": 80})", true, "80"},
      {Kind::u16, R"({"k": 65535})", true, "65535"},
      {Kind::u16, R"({"k": 65536})", false, ""},
      {Kind::u16, R"({"k": 18446744073709551615})", false, ""},
      {Kind::u16, R"({"k": -1})", false, ""},
      {Kind::u16, R"({"k": 80.5})", false, ""},
      {Kind::u16, R"({"k": 2222.0})", false, ""},
      {Kind::u16, R"({"k": 1e3})", false, ""},
      {Kind::u16, R"({"k": "80"})", false, ""},
      {Kind::u16, R"({"k": null})", false, ""},
      {Kind::u16, R"({"k": true})", false, ""},
      {Kind::u16, R"({})", false, ""},
      {Kind::array, R"({"k": []})", true, "[]"},
      {Kind::array, R"({"k": [1, "a", null, {"b": []}]})", true, R"([1, "a", null, {"b": []}])"},
      {Kind::array, R"({"k": {}})", false, ""},
      {Kind::array, R"({"k": "[]"})", false, ""},
      {Kind::array, R"({"k": null})", false, ""},
      {Kind::array, R"({})", false, ""},
      {Kind::any, R"({"k": null})", true, "null"},
      {Kind::any, R"({"k": 5})", true, "5"},
      {Kind::any, R"({"k": {"host": "h"}})", true, R"({"host": "h"})"},
      {Kind::any, R"({})", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    json args = json::parse(row.args);
    json got = decode(row.kind, args);
    if (row.ok) {
      EXPECT_EQ(got, json::parse(row.value));
    } else {
      // A failure must come back as decode's error object, never as a value.
      ASSERT_TRUE(got.is_object() && got.contains("error")) << got.dump();
      EXPECT_TRUE(got["error"].get<std::string>().starts_with("invalid args `k` for command `cmd`: "))
          << got["error"];
    }
  }
}

// Each error text has the frame "invalid args `key` for command `name`: " followed by the problem:
// a missing key, or the wrong type with the value shown.
TEST(ArgumentDecoding, ErrorTextsNameCommandKeyAndProblem) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({})", "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {R"({"k": null})", "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {R"({"k": 80.5})",
       "invalid args `k` for command `cmd`: invalid type: floating point `80.5`, expected a string"},
  };
  for (const auto& [text, want] : rows) {
    json args = json::parse(text);
    ArgReader r("cmd", args);
    EXPECT_EQ(r.string("k").error(), want);
  }
  // Two keys on one reader: each read reports its own key and the offending integer, whether it is
  // above 65535 or negative.
  json args = json::parse(R"({"k": 65536, "n": -1})");
  ArgReader r("cmd", args);
  EXPECT_EQ(r.u16("k").error(), "invalid args `k` for command `cmd`: invalid value: integer `65536`, expected u16");
  EXPECT_EQ(r.u16("n").error(), "invalid args `n` for command `cmd`: invalid value: integer `-1`, expected u16");
}

// Arguments that are not an object behave as if every key were absent. Required reads fail, and
// optional_string succeeds with no value.
TEST(ArgumentDecoding, ANonObjectArgumentValueHasNoMembers) {
  for (const char* text : {"null", "[]", R"(["k"])", R"("k")", "5", "true"}) {
    SCOPED_TRACE(text);
    json args = json::parse(text);
    ArgReader r("cmd", args);
    EXPECT_FALSE(r.string("k"));
    EXPECT_FALSE(r.any("k"));
    auto opt = r.optional_string("k");
    ASSERT_TRUE(opt);
    EXPECT_FALSE(opt->has_value());
  }
}

// Builds arrays nested levels deep. The loop wraps levels - 1 times, so nested(1) is [] and
// nested(3) is [[[]]].
json nested(std::size_t levels) {
  json v = json::array();
  for (std::size_t i = 1; i < levels; ++i) v = json::array({std::move(v)});
  return v;
}

// kMaxNesting levels is the deepest value accepted. One more level fails with the recursion error,
// for array and any alike.
TEST(ArgumentDecoding, NestingIsBoundedForArraysAndAnyValue) {
  const std::pair<std::size_t, bool> rows[] = {
      {1, true}, {kMaxNesting, true}, {kMaxNesting + 1, false}, {100000, false}};
  for (const auto& [levels, ok] : rows) {
    SCOPED_TRACE(levels);
    for (Kind kind : {Kind::array, Kind::any}) {
      json args = {{"k", nested(levels)}};
      json got = decode(kind, args);
      if (ok) {
        EXPECT_TRUE(got.is_array());
      } else {
        ASSERT_TRUE(got.is_object());
        EXPECT_EQ(got["error"],
                  "invalid args `k` for command `cmd`: recursion limit exceeded (more than 128 levels)");
      }
    }
  }
  // Depth counts the deepest branch, objects and arrays alike.
  EXPECT_EQ(nesting_depth(json::parse(R"([1, {"a": [[]]}, []])")), 4u);
  // A scalar has no nesting, so its depth is 0.
  EXPECT_EQ(nesting_depth(json("text")), 0u);
}

TEST(ArgumentDecoding, TextThatIsNotUtf8NeverReachesABody) {
  // Only code in the process can build such a value; the page's JSON cannot.
  for (const char* bytes : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    json args = {{"k", std::string(bytes)}};
    ArgReader r("cmd", args);
    auto s = r.string("k");
    ASSERT_FALSE(s);
    // The string read refuses each of these byte sequences with an error that says the text is not
    // valid UTF-8.
    EXPECT_NE(s.error().find("not valid UTF-8"), std::string::npos);
    // A fresh args object and reader give the optional_string check the same input the string
    // check had.
    args = {{"k", std::string(bytes)}};
    ArgReader r2("cmd", args);
    // optional_string refuses such text too, rather than treating it as absent.
    EXPECT_FALSE(r2.optional_string("k"));
  }
}

}  // namespace
}  // namespace vantorel::desktop
