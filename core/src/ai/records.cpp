#include "ai/records.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <span>
#include <system_error>
#include <vector>

namespace vantorel::ai {
namespace {

ordered_json messages_json(const ChatMessages& messages) {
  auto out = ordered_json::array();
  // Converting a json value walks its (sorted) object members in order, so
  // the sorted key order survives into the ordered document.
  for (const auto& m : messages) out.push_back(ordered_json(m));
  return out;
}

// The float written the way it reads back: 0.7f goes out as 0.7, not as the
// double 0.699999988079071.
double shortest_decimal(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double out = value;
  if (ec == std::errc()) std::from_chars(buf, end, out);
  return out;
}

// ---- strict reader -------------------------------------------------------

enum class Kind { String, Record, List };

struct Schema;
struct Field {
  std::string_view key;
  Kind kind;
  const Schema* record;  // the record, or the element record of a list
};
struct Schema {
  std::string_view name;
  std::span<const Field> fields;
};

constexpr Field kChatMessageFields[] = {{"role", Kind::String, nullptr}, {"content", Kind::String, nullptr}};
constexpr Schema kChatMessage{"ChatMessage", kChatMessageFields};
constexpr Field kChoiceFields[] = {{"message", Kind::Record, &kChatMessage}};
constexpr Schema kChoice{"OpenAIChoice", kChoiceFields};
constexpr Field kOpenAIResponseFields[] = {{"choices", Kind::List, &kChoice}};
constexpr Schema kOpenAIResponse{"OpenAIResponse", kOpenAIResponseFields};
constexpr Field kContentFields[] = {{"text", Kind::String, nullptr}};
constexpr Schema kContent{"AnthropicContent", kContentFields};
constexpr Field kAnthropicResponseFields[] = {{"content", Kind::List, &kContent}};
constexpr Schema kAnthropicResponse{"AnthropicResponse", kAnthropicResponseFields};
constexpr Field kModelFields[] = {{"id", Kind::String, nullptr}};
constexpr Schema kModel{"OpenAIModel", kModelFields};
constexpr Field kModelListFields[] = {{"data", Kind::List, &kModel}};
constexpr Schema kModelList{"OpenAIModelList", kModelListFields};

// What was read of our own keys; everything else is never stored, so the
// tree is as shallow as the schema however deep the document nests.
struct Node {
  std::string text;
  std::vector<Node> items;   // a list's elements
  std::vector<Node> fields;  // a record's members, in schema order
};

// Event handler for nlohmann's SAX parser, checking the document against one
// schema as it streams past.
class Reader {
 public:
  // `lone` lists, in document order, the strings (keys and values counted
  // alike) that held a lone surrogate escape.
  Reader(const Schema& root, std::span<const std::size_t> lone) : root_schema_(root), lone_(lone) {}

  Node root;
  std::string error;

  bool null() { return scalar(nullptr, "null"); }
  bool boolean(bool) { return scalar(nullptr, "a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar(nullptr, "an integer"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr, "an integer"); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(nullptr, "a number"); }
  bool string(std::string& s) {
    if (next_string_is_lone()) {
      // Text that cannot be UTF-8: fine where it is skipped, an error where it is read.
      if (skipping() || peek_skip()) return scalar(nullptr, "a string");
      return failed("lone surrogate in a string");
    }
    return scalar(&s, "a string");
  }
  bool binary(json::binary_t&) { return scalar(nullptr, "binary data"); }

  bool start_object(std::size_t) { return open_container(true); }
  bool start_array(std::size_t) { return open_container(false); }

  bool key(std::string& k) {
    (void)next_string_is_lone();  // such a key matches none of ours
    if (skipping()) return true;
    Frame& f = stack_.back();
    f.pending = kSkipValue;
    for (std::size_t i = 0; i < f.schema->fields.size(); ++i) {
      if (f.schema->fields[i].key != k) continue;
      if (f.seen[i]) return failed(fmt::format("duplicate field `{}`", k));
      f.seen[i] = true;
      f.pending = static_cast<int>(i);
      break;
    }
    return true;
  }

  bool end_object() {
    if (skipping()) return close_skip();
    const Frame& f = stack_.back();
    for (std::size_t i = 0; i < f.seen.size(); ++i)
      if (!f.seen[i]) return failed(fmt::format("missing field `{}`", f.schema->fields[i].key));
    stack_.pop_back();
    return value_done();
  }

  bool end_array() {
    if (skipping()) return close_skip();
    stack_.pop_back();
    return value_done();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  static constexpr int kNone = -2;
  static constexpr int kSkipValue = -1;

  struct Frame {
    enum Type { Skip, Record, List } type;
    const Schema* schema;  // Record: its schema; List: the element schema
    Node* node;
    std::vector<bool> seen;
    int pending;  // Record: field whose value comes next
    int depth;    // Skip: open containers
  };
  enum class Want { Skip, String, Record, List, Nothing };
  struct Expect {
    Want kind;
    const Schema* schema;
    Node* target;
  };

  bool skipping() const { return !stack_.empty() && stack_.back().type == Frame::Skip; }

  // Whether the value that comes now belongs to a member that is skipped.
  bool peek_skip() const {
    return !stack_.empty() && stack_.back().type == Frame::Record && stack_.back().pending < 0;
  }

  bool next_string_is_lone() {
    const std::size_t index = strings_++;
    if (next_lone_ < lone_.size() && lone_[next_lone_] == index) {
      ++next_lone_;
      return true;
    }
    return false;
  }

  Expect expect() {
    if (stack_.empty()) {
      if (started_) return {Want::Nothing, nullptr, nullptr};
      started_ = true;
      return {Want::Record, &root_schema_, &root};
    }
    Frame& f = stack_.back();
    if (f.type == Frame::List) {
      f.node->items.emplace_back();
      return {Want::Record, f.schema, &f.node->items.back()};
    }
    if (f.pending < 0) return {Want::Skip, nullptr, nullptr};
    const Field& field = f.schema->fields[f.pending];
    Node* target = &f.node->fields[f.pending];
    switch (field.kind) {
      case Kind::String: return {Want::String, nullptr, target};
      case Kind::Record: return {Want::Record, field.record, target};
      case Kind::List: return {Want::List, field.record, target};
    }
    return {Want::Nothing, nullptr, nullptr};
  }

  bool open_container(bool object) {
    if (skipping()) return ++stack_.back().depth, true;
    const Expect e = expect();
    if (e.kind == Want::Skip) {
      stack_.push_back({Frame::Skip, nullptr, nullptr, {}, kNone, 1});
      return true;
    }
    if (object && e.kind == Want::Record) {
      e.target->fields.resize(e.schema->fields.size());
      stack_.push_back({Frame::Record, e.schema, e.target, std::vector<bool>(e.schema->fields.size()), kNone, 0});
      return true;
    }
    if (!object && e.kind == Want::List) {
      stack_.push_back({Frame::List, e.schema, e.target, {}, kNone, 0});
      return true;
    }
    // Providers send records as objects; the array form is refused.
    return wrong_type(e, object ? "a map" : "a sequence");
  }

  bool scalar(std::string* s, std::string_view what) {
    if (skipping()) return true;
    const Expect e = expect();
    if (e.kind == Want::Skip) return value_done();
    if (e.kind == Want::String && s) {
      e.target->text = std::move(*s);
      return value_done();
    }
    return wrong_type(e, what);
  }

  bool close_skip() {
    if (--stack_.back().depth > 0) return true;
    stack_.pop_back();
    return value_done();
  }

  bool value_done() {
    if (!stack_.empty() && stack_.back().type == Frame::Record) stack_.back().pending = kNone;
    return true;
  }

  bool wrong_type(const Expect& e, std::string_view got) {
    switch (e.kind) {
      case Want::String: return failed(fmt::format("invalid type: {}, expected a string", got));
      case Want::Record: return failed(fmt::format("invalid type: {}, expected struct {}", got, e.schema->name));
      case Want::List: return failed(fmt::format("invalid type: {}, expected a sequence", got));
      default: return failed("trailing data");
    }
  }

  bool failed(std::string text) {
    error = std::move(text);
    return false;
  }

  const Schema& root_schema_;
  std::span<const std::size_t> lone_;
  std::size_t next_lone_ = 0;
  std::size_t strings_ = 0;
  std::vector<Frame> stack_;
  bool started_ = false;
};

bool is_hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return false;
  for (std::size_t i = at; i < at + 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

unsigned hex4(std::string_view s, std::size_t at) {
  unsigned v = 0;
  std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
  return v;
}

// The parser refuses a lone surrogate escape anywhere, even in a member the
// record skips. Each one becomes U+FFFD (an escape of the same length), and
// the strings that held one are noted, so the reader can still refuse them
// where their text is used.
struct Surrogates {
  std::string patched;  // empty when the body needs no change
  std::vector<std::size_t> strings;
};

Surrogates patch_lone_surrogates(std::string_view body) {
  Surrogates out;
  std::size_t string_index = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++string_index;
      continue;
    }
    if (c != '\\' || i + 1 >= body.size()) continue;
    if (body[i + 1] != 'u' || !is_hex4(body, i + 2)) {
      ++i;  // a two-character escape
      continue;
    }
    const unsigned unit = hex4(body, i + 2);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u' && is_hex4(body, i + 8)) {
      const unsigned next = hex4(body, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (high || low) {
      if (out.patched.empty()) out.patched.assign(body);
      out.patched.replace(i, 6, "\\uFFFD");
      if (out.strings.empty() || out.strings.back() != string_index) out.strings.push_back(string_index);
    }
    i += 5;
  }
  return out;
}

Result<Node> read(std::string_view body, const Schema& schema) {
  // nlohmann's lexer would skip a byte order mark; it is no JSON whitespace.
  if (body.starts_with("\xEF\xBB\xBF")) return fail("byte order mark before the document");
  const Surrogates lone = patch_lone_surrogates(body);
  const std::string_view text = lone.patched.empty() ? body : std::string_view(lone.patched);
  Reader reader(schema, lone.strings);
  // strict: only whitespace may follow the document. nlohmann checks UTF-8
  // inside strings.
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
  if (!ok) return fail(reader.error.empty() ? std::string("malformed JSON") : reader.error);
  return std::move(reader.root);
}

// Reads `body` against `schema` and hands the tree to `build`.
template <class F>
auto read_as(std::string_view body, const Schema& schema, F build) -> Result<decltype(build(Node{}))> {
  auto root = read(body, schema);
  if (!root) return fail(std::move(root.error()));
  return build(std::move(*root));
}

}  // namespace

std::string to_body(const OpenAIRequest& request) {
  ordered_json body;
  body["model"] = request.model;
  body["messages"] = messages_json(request.messages);
  body["temperature"] = shortest_decimal(request.temperature);
  return body.dump();
}

std::string to_body(const AnthropicRequest& request) {
  ordered_json body;
  body["model"] = request.model;
  body["messages"] = messages_json(request.messages);
  body["max_tokens"] = request.max_tokens;
  return body.dump();
}

Result<OpenAIResponse> read_openai_response(std::string_view body) {
  return read_as(body, kOpenAIResponse, [](Node root) {
    OpenAIResponse out;
    for (auto& choice : root.fields[0].items) {
      auto& message = choice.fields[0];
      out.choices.push_back({{std::move(message.fields[0].text), std::move(message.fields[1].text)}});
    }
    return out;
  });
}

Result<AnthropicResponse> read_anthropic_response(std::string_view body) {
  return read_as(body, kAnthropicResponse, [](Node root) {
    AnthropicResponse out;
    for (auto& block : root.fields[0].items) out.content.push_back({std::move(block.fields[0].text)});
    return out;
  });
}

Result<OpenAIModelList> read_openai_model_list(std::string_view body) {
  return read_as(body, kModelList, [](Node root) {
    OpenAIModelList out;
    for (auto& model : root.fields[0].items) out.data.push_back({std::move(model.fields[0].text)});
    return out;
  });
}

}  // namespace vantorel::ai
