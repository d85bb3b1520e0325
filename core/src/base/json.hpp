#pragma once
// JSON the system builds: nlohmann::json (sorted keys, a repeated key keeps
// its last value); records with a declared member order use ordered_json.
#include <nlohmann/json.hpp>

namespace vantorel {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace vantorel
