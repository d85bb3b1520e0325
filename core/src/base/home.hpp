#pragma once
#include <optional>
#include <string>

namespace vantorel {

// HOME when set and not empty, else the account's home directory; none when
// neither is known.
std::optional<std::string> home_dir();

}  // namespace vantorel
