/*
 * Checks how chat requests are written as JSON bodies and how three kinds of JSON response are
 * read, down to the strings each yields. Request bodies are compared as exact compact text. Each
 * response reader is run through a table of ReadCase rows by a parameterised suite. strings_of
 * reduces a parsed record to its strings in document order, so one check function serves all three
 * readers. A last test feeds a deeply nested unknown member to the model-list reader.
 */
#include "ai/records.hpp"

#include <gtest/gtest.h>

namespace {
using namespace vantorel;
using namespace vantorel::ai;

TEST(RequestBody, MembersInDeclaredOrderAndCompact) {
  // Built with role before content, yet every expected body lists content first: message keys come
  // out sorted, not in the order they were built.
  const ChatMessages hello{json{{"role", "user"}, {"content", "Hello"}}};
  EXPECT_EQ(to_body(OpenAIRequest{"gpt-4o", hello}),
            R"({"model":"gpt-4o","messages":[{"content":"Hello","role":"user"}],"temperature":0.7})");
  EXPECT_EQ(to_body(AnthropicRequest{"claude-3-opus-20240229", hello}),
            R"({"model":"claude-3-opus-20240229","messages":[{"content":"Hello","role":"user"}],"max_tokens":4096})");
  // An empty message list still yields "messages":[] rather than dropping the member.
  EXPECT_EQ(to_body(OpenAIRequest{"m", {}}), R"({"model":"m","messages":[],"temperature":0.7})");
  // clang-format off
  EXPECT_EQ(to_body(AnthropicRequest{"m\"\n\u00e9", {}}), R"({"model":"m\"\n)" "\u00e9" R"(","messages":[],"max_tokens":4096})");
  // clang-format on
}

// Messages go out as generic JSON: every type passes, object keys sorted at
// every depth, a repeated key keeps its last value.
TEST(RequestBody, MessagesPassThroughAsGenericJson) {
  // Traced: the first text names role twice, so the body shows role "system". The nested z object
  // comes out with a before b, and with x before y inside its array. The scalars, the string and
  // the empty containers are copied as given.
  ChatMessages messages;
  for (const char* text : {R"({"role":"user","role":"system","content":"a"})",
                           R"({"z":{"b":1,"a":[{"y":null,"x":true}]},"content":"c","role":"user"})", "null", "true",
                           "-3", "2.5", R"("text")", "[]", "{}", R"([{"b":2,"a":1}])"})
    messages.push_back(json::parse(text));
  EXPECT_EQ(to_body(OpenAIRequest{"m", messages}),
            R"({"model":"m","messages":[{"content":"a","role":"system"},)"
            R"({"content":"c","role":"user","z":{"a":[{"x":true,"y":null}],"b":1}},)"
            R"(null,true,-3,2.5,"text",[],{},[{"a":1,"b":2}]],"temperature":0.7})");
}

// Each record read down to the strings it yields, in document order.
using Strings = std::vector<std::string>;
// Takes the read result by value. A failed read becomes a failure with the same error text and the
// callback never runs; otherwise the callback appends to an empty list, which becomes the result.
template <class T, class F>
Result<Strings> strings_of(Result<T> record, F each) {
  if (!record) return fail(record.error());
  Strings out;
  each(*record, out);
  return out;
}
// Content of each choice's message, one entry per choice.
Result<Strings> choice_contents(std::string_view body) {
  return strings_of(read_openai_response(body), [](const OpenAIResponse& r, Strings& out) {
    for (const auto& c : r.choices) out.push_back(c.message.content);
  });
}
// Text of each content block, one entry per block.
Result<Strings> block_texts(std::string_view body) {
  return strings_of(read_anthropic_response(body), [](const AnthropicResponse& r, Strings& out) {
    for (const auto& b : r.content) out.push_back(b.text);
  });
}
// Id of each data entry, with repeats kept.
Result<Strings> model_ids(std::string_view body) {
  return strings_of(read_openai_model_list(body), [](const OpenAIModelList& r, Strings& out) {
    for (const auto& m : r.data) out.push_back(m.id);
  });
}

// One row of a reader table: name labels the generated test, body is the raw response text, and ok
// says whether reading must succeed.
struct ReadCase {
  const char* name;
  std::string body;
  bool ok;
  // Compared only when ok is true; failing rows leave it empty.
  Strings values;  // contents / texts / ids in order
};

// Lets gtest label a failing parameter by its name alone instead of printing the whole row.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// ASSERT_EQ stops the case before *r is touched when success differs from the row, and prints the
// reader's error if there was one. A failure must still carry a non-empty message; values are not
// compared then.
void check(const ReadCase& c, const Result<Strings>& r) {
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  if (r) {
    EXPECT_EQ(*r, c.values);
  } else {
    EXPECT_FALSE(r.error().empty());
  }
}

class OpenAIResponseRead : public ::testing::TestWithParam<ReadCase> {};
// The rows pin the reader's rules. Unknown members are skipped even when repeated, but a known
// member given twice fails. Content must be a string, not null, a number or an object, and a bad
// second choice fails the whole read. The body must be exactly one JSON object, so a second
// document, trailing bytes or a leading byte order mark fail. Invalid UTF-8 fails even in a
// skipped member, while a lone surrogate fails only in a value that is read, not in one that is
// skipped.
TEST_P(OpenAIResponseRead, Case) { check(GetParam(), choice_contents(GetParam().body)); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, OpenAIResponseRead,
    ::testing::Values(
        ReadCase{"real_shape",
                 R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o","choices":[{"index":0,)"
                 R"("message":{"role":"assistant","content":"Hi","refusal":null,"annotations":[]},"logprobs":null,)"
                 R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens_details":{"a":[1,{"b":[]}]}}})",
                 true, {"Hi"}},
        ReadCase{"two_choices_in_order", R"({"choices":[{"message":{"role":"a","content":"1"}},{"message":{"content":"2","role":"b"}}]})", true, {"1", "2"}},
        ReadCase{"empty_choices", R"({"choices":[]})", true, {}},
        ReadCase{"empty_content_string", R"({"choices":[{"message":{"role":"a","content":""}}]})", true, {""}},
        ReadCase{"whitespace_around", " \n\t{\"choices\":[]}\r\n ", true, {}},
        ReadCase{"escapes_decoded", R"({"choices":[{"message":{"role":"a","content":"\u00e9\n\ud83d\ude00"}}]})", true, {"\u00e9\n\U0001F600"}},
        ReadCase{"unknown_duplicates_skipped", R"({"x":1,"x":[{"choices":5}],"choices":[]})", true, {}},
        ReadCase{"content_null", R"({"choices":[{"message":{"role":"a","content":null}}]})", false, {}},
        ReadCase{"content_number", R"({"choices":[{"message":{"role":"a","content":5}}]})", false, {}},
        ReadCase{"content_object", R"({"choices":[{"message":{"role":"a","content":{"text":"x"}}}]})", false, {}},
        ReadCase{"second_choice_bad", R"({"choices":[{"message":{"role":"a","content":"ok"}},{"message":{"role":"a"}}]})", false, {}},
        ReadCase{"choice_without_message", R"({"choices":[{"index":0}]})", false, {}},
        ReadCase{"message_without_role", R"({"choices":[{"message":{"content":"x"}}]})", false, {}},
        ReadCase{"role_case_differs", R"({"choices":[{"message":{"Role":"a","content":"x"}}]})", false, {}},
        ReadCase{"choices_null", R"({"choices":null})", false, {}},
        ReadCase{"choices_missing", R"({"object":"chat.completion"})", false, {}},
        ReadCase{"choices_twice", R"({"choices":[],"choices":[]})", false, {}},
        ReadCase{"content_twice", R"({"choices":[{"message":{"role":"a","content":"1","content":"2"}}]})", false, {}},
        ReadCase{"message_twice", R"({"choices":[{"message":{"role":"a","content":"1"},"message":{"role":"a","content":"1"}}]})", false, {}},
        ReadCase{"choice_as_array_form", R"({"choices":[[{"role":"a","content":"x"}]]})", false, {}},
        ReadCase{"root_array", R"([[]])", false, {}},
        ReadCase{"root_string", R"("choices")", false, {}},
        ReadCase{"second_document", R"({"choices":[]} {"choices":[]})", false, {}},
        ReadCase{"trailing_garbage", R"({"choices":[]}x)", false, {}},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"choices\":[]}", false, {}},
        ReadCase{"not_json", "<html>Bad Gateway</html>", false, {}},
        ReadCase{"empty_body", "", false, {}},
        ReadCase{"truncated", R"({"choices":[{"message":{"role":"a",)", false, {}},
        ReadCase{"invalid_utf8_in_string", "{\"choices\":[{\"message\":{\"role\":\"a\",\"content\":\"\xC3\x28\"}}]}", false, {}},
        ReadCase{"invalid_utf8_in_skipped_member", "{\"id\":\"\xFF\",\"choices\":[]}", false, {}},
        ReadCase{"lone_surrogate", R"({"choices":[{"message":{"role":"a","content":"\ud800"}}]})", false, {}},
        ReadCase{"lone_low_surrogate_in_role", R"({"choices":[{"message":{"role":"\udc00","content":"x"}}]})", false, {}},
        ReadCase{"pair_broken_by_another_escape", R"({"choices":[{"message":{"role":"a","content":"\ud83d\u0041"}}]})", false, {}},
        ReadCase{"lone_surrogate_in_skipped_member", R"({"choices":[{"message":{"role":"a","content":"Hi"}}],"z":"\ud800"})", true, {"Hi"}},
        ReadCase{"lone_surrogate_skipped_before_choices", R"({"z":"a\udfffb","choices":[{"message":{"role":"a","content":"Hi"}}]})", true, {"Hi"}},
        ReadCase{"lone_surrogates_skipped_at_every_level",
                 R"({"x":{"k\ud800":["\udc00",{"y":"\ud800\ud83d\ude00\udbff"}]},"choices":[{"index":"\ud800",)"
                 R"("message":{"refusal":"\udc01","role":"a","content":"ok \ud83d\ude00"}}]})",
                 true, {"ok \U0001F600"}},
        ReadCase{"escaped_backslash_is_no_surrogate", R"({"choices":[{"message":{"role":"a","content":"\\ud800"}}]})", true, {"\\ud800"}},
        ReadCase{"skipped_lone_surrogate_then_bad_value", R"({"z":"\ud800","choices":[{"message":{"role":"a","content":"\ud800"}}]})", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

class AnthropicResponseRead : public ::testing::TestWithParam<ReadCase> {};
// Each content block needs a string text, but type is not required, as the first block of
// two_blocks shows. A block of another type without text fails the read, and content must be an
// array.
TEST_P(AnthropicResponseRead, Case) { check(GetParam(), block_texts(GetParam().body)); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, AnthropicResponseRead,
    ::testing::Values(
        ReadCase{"real_shape",
                 R"({"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":"Hi"}],)"
                 R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})",
                 true, {"Hi"}},
        ReadCase{"two_blocks", R"({"content":[{"text":"a"},{"type":"text","text":"b"}]})", true, {"a", "b"}},
        ReadCase{"empty_content", R"({"content":[]})", true, {}},
        ReadCase{"block_without_text", R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"}]})", false, {}},
        ReadCase{"text_null", R"({"content":[{"text":null}]})", false, {}},
        ReadCase{"content_string", R"({"content":"Hi"})", false, {}},
        ReadCase{"content_missing", R"({"role":"assistant"})", false, {}},
        ReadCase{"text_twice", R"({"content":[{"text":"a","text":"b"}]})", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

class ModelListRead : public ::testing::TestWithParam<ReadCase> {};
// Ids come back in order with repeats kept. Every data element must be an object holding a string
// id, and data must be an array.
TEST_P(ModelListRead, Case) { check(GetParam(), model_ids(GetParam().body)); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, ModelListRead,
    ::testing::Values(
        ReadCase{"real_shape",
                 R"({"object":"list","data":[{"id":"gpt-4o","object":"model","created":1,"owned_by":"system"},)"
                 R"({"id":"a","object":"model"},{"id":"gpt-4o"}]})",
                 true, {"gpt-4o", "a", "gpt-4o"}},
        ReadCase{"empty_data", R"({"data":[]})", true, {}},
        ReadCase{"data_missing", R"({"object":"list"})", false, {}},
        ReadCase{"id_missing", R"({"data":[{"id":"a"},{"object":"model"}]})", false, {}},
        ReadCase{"id_number", R"({"data":[{"id":4}]})", false, {}},
        ReadCase{"data_object", R"({"data":{"id":"a"}})", false, {}},
        ReadCase{"element_string", R"({"data":["a"]})", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Skipped values are not kept, so nesting far deeper than any record costs
// nothing and does not exhaust the stack.
TEST(ResponseRead, DeeplyNestedUnknownMemberIsSkipped) {
  // 200000 opening brackets followed by 200000 closing ones form one balanced value under x. The
  // data member after it must still be found, so skipping has to stop exactly at the end of that
  // value.
  const std::size_t depth = 200000;
  std::string body = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"data":[{"id":"a"}]})";
  auto r = model_ids(body);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Strings{"a"});
}

}  // namespace
