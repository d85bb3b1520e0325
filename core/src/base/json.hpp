#pragma once
// JSON the system builds: nlohmann::json (sorted keys, a repeated key keeps
// its last value); records with a declared member order use ordered_json.
#include <nlohmann/json.hpp>

#include <string>

namespace vantorel {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// JSON as the page receives it: compact, a string that is not UTF-8 written
// with U+FFFD in place of its bad bytes.
inline std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A value already written out, byte for byte as dump_json would write its
// tree: for an answer whose tree costs many times its text (a listing's
// tree takes some twenty times the bytes).
struct JsonText {
  std::string text;
};

}  // namespace vantorel
