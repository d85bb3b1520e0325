// Reading the page's connection config: each rule of its table as a row.
#include <gtest/gtest.h>

#include "config.hpp"

namespace vantorel::desktop {
namespace {

// A failing row names only the config and the error.
struct Row {
  const char* config = nullptr;  // JSON text
  const char* error = nullptr;   // expected failure, or nullptr
  const char* host = nullptr;
  int port = 0;
  const char* user = nullptr;
  const char* key = nullptr;  // nullptr: no key path
};

TEST(ConnectionConfig, ReadsEveryMemberByItsRule) {
  const Row rows[] = {
      {R"({"host": "h", "username": "u"})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": " \th\n ", "username": "  u  "})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "\u00a0h\u3000", "username": "\u2028u\u0085"})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "my host", "username": "u"})", nullptr, "my host", 22, "u", nullptr},
      {R"({"host": "", "username": "u"})", nullptr, "", 22, "u", nullptr},
      {R"({"host": "h", "port": 2222, "username": "u"})", nullptr, "h", 2222, "u", nullptr},
      {R"({"host": "h", "port": 0, "username": "u"})", nullptr, "h", 0, "u", nullptr},
      {R"({"host": "h", "port": 65535, "username": "u"})", nullptr, "h", 65535, "u", nullptr},
      {R"({"host": "h", "port": "2222", "username": "u"})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "h", "port": 2222.0, "username": "u"})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "h", "port": 2e3, "username": "u"})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "h", "port": -1, "username": "u"})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "h", "port": null, "username": "u"})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "h", "port": true, "username": "u"})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "h", "port": 65536, "username": "u"})", "Invalid port 65536: a TCP port is 0 to 65535"},
      {R"({"host": "h", "port": 65558, "username": "u"})", "Invalid port 65558: a TCP port is 0 to 65535"},
      {R"({"host": "h", "username": "u", "privateKey": " /k/id "})", nullptr, "h", 22, "u", "/k/id"},
      {R"({"host": "h", "username": "u", "privateKey": ""})", nullptr, "h", 22, "u", ""},
      {R"({"host": "h", "username": "u", "privateKey": " \t "})", nullptr, "h", 22, "u", ""},
      {R"({"host": "h", "username": "u", "privateKey": null})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "h", "username": "u", "privateKey": 7})", nullptr, "h", 22, "u", nullptr},
      {R"({"host": "h", "username": "u", "extra": {"x": 1}})", nullptr, "h", 22, "u", nullptr},
      {R"({})", "Missing host"},
      {R"({"username": "u"})", "Missing host"},
      {R"({"host": 5, "username": "u"})", "Missing host"},
      {R"({"host": null, "username": "u"})", "Missing host"},
      {R"({"Host": "h", "username": "u"})", "Missing host"},
      {R"({"host": "h"})", "Missing username"},
      {R"({"host": "h", "username": null})", "Missing username"},
      {R"({"host": "h", "username": ["u"]})", "Missing username"},
      {R"({"host": "h", "user_name": "u"})", "Missing username"},
      // Read in order: host, port, username.
      {R"({"port": 70000})", "Missing host"},
      {R"({"host": "h", "port": 70000})", "Invalid port 70000: a TCP port is 0 to 65535"},
      {"null", "Missing host"},
      {R"("h")", "Missing host"},
      {"5", "Missing host"},
      {R"([{"host": "h", "username": "u"}])", "Missing host"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.config);
    // read_connection_info takes the parsed value itself, so configs that are not objects, such as
    // null, text or an array, fail on the first member read, host.
    auto got = read_connection_info(json::parse(row.config));
    if (row.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->host, row.host);
    EXPECT_EQ(got->port, row.port);
    EXPECT_EQ(got->username, row.user);
    // A null key in the row means key_path must hold nothing, while an empty-string key means it
    // holds an empty path; the two cases stay distinct.
    if (row.key == nullptr)
      EXPECT_FALSE(got->key_path.has_value());
    else
      EXPECT_EQ(got->key_path, std::optional<std::string>(row.key));
  }
}

// The password is neither trimmed nor dropped when empty: padding and the empty string survive.
// Null, a number or absence give no password.
TEST(ConnectionConfig, PasswordIsTakenExactlyAsSent) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {R"({"password": " p w "})", " p w "},   {R"({"password": ""})", ""}, {R"({"password": null})", std::nullopt},
      {R"({"password": 1234})", std::nullopt}, {R"({})", std::nullopt},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    json config = json::parse(text);
    // Host and username are added so the rows differ only in password and never fail on the
    // members read first.
    config["host"] = "h";
    config["username"] = "u";
    auto got = read_connection_info(config);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->password, want);
  }
}

// Text that is not valid UTF-8 is treated like a missing member, so the error is the same Missing
// text as for absence.
TEST(ConnectionConfig, TextThatIsNotUtf8CountsAsAbsent) {
  EXPECT_EQ(read_connection_info(json{{"host", "h\xff"}, {"username", "u"}}).error(), "Missing host");
  EXPECT_EQ(read_connection_info(json{{"host", "h"}, {"username", "\xc3"}}).error(), "Missing username");
}

// Only characters with the Unicode White_Space property are removed, and only at the ends. Inner
// spaces and non-ASCII letters stay, and zero-width or byte-order characters are not trimmed.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  // clang-format off
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\xc2\x85" "a" "\xc2\xa0", "a"},               // U+0085, U+00A0
      {"\xe1\x9a\x80" "a" "\xe2\x80\x8a", "a"},       // U+1680, U+200A
      {"\xe2\x80\xaf" "a" "\xe2\x81\x9f", "a"},       // U+202F, U+205F
      {"\xe3\x80\x80" "a" "\xe2\x80\xa9", "a"},       // U+3000, U+2029
      {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},       // U+200B is not white space
      {"\xef\xbb\xbf" "a", "\xef\xbb\xbf" "a"},       // nor is U+FEFF
      {" h\xc3\xa9llo ", "h\xc3\xa9llo"},
  };
  // clang-format on
  for (const auto& [in, want] : rows) EXPECT_EQ(trim_white_space(in), want) << in;
}

}  // namespace
}  // namespace vantorel::desktop
