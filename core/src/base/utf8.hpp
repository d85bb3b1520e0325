#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::utf8 {

bool is_valid(std::string_view bytes);

// Decodes `bytes`, replacing each maximal ill-formed subpart with U+FFFD.
std::string lossy(std::string_view bytes);

// Length of a trailing sequence that is a valid but unfinished prefix of a
// character (0 to 3 bytes): bytes a stream reader should keep for the next read.
std::size_t incomplete_tail(std::string_view bytes);

// Largest index <= n that does not fall inside a character of valid UTF-8 text.
std::size_t floor_char_boundary(std::string_view text, std::size_t n);

}  // namespace vantorel::utf8
