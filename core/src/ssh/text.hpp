#pragma once
// Small text renderings the local tools hand to the page.
#include <ctime>
#include <string>
#include <string_view>

namespace vantorel::ssh {

// `bytes` in double quotes as a string literal: \\ \" \' \t \n \r \0 escaped,
// other unprintable characters as \u{hex}, bytes outside valid UTF-8 as \xHH.
std::string quoted_literal(std::string_view bytes);

// `text` without leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view text);

// RFC 3339 in UTC with "+00:00"; the fraction only when there is one, with
// 3, 6 or 9 digits, whichever is the shortest exact form.
std::string rfc3339_utc(const timespec& t);

}  // namespace vantorel::ssh
