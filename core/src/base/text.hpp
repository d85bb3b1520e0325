#pragma once
// Text renderings and comparisons shared by the libraries.
#include <string>
#include <string_view>

namespace vantorel {

// `bytes` in double quotes as a string literal: \\ \" \' \t \n \r \0 escaped,
// other unprintable characters as \u{hex}, bytes outside valid UTF-8 as \xHH.
std::string quoted_literal(std::string_view bytes);

// `text` without leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view text);

// `s` with ASCII letters in lower case; other bytes unchanged.
std::string lower(std::string_view s);

}  // namespace vantorel
