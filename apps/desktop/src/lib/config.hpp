#pragma once
// The page's connection config: {"host", "port", "username", "privateKey",
// "password"}. A config that is not an object has no members.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "sessions/connection_info.hpp"

namespace vantorel::desktop {

// Removes leading and trailing Unicode White_Space from UTF-8 text.
std::string trim_white_space(std::string_view text);

// Where to connect and as whom: "host", "port", "username", "privateKey",
// then "password", read in that order; the first failure is the call's error.
Result<sessions::ConnectionInfo> read_connection_info(const json& config);

// "port": a non-negative integer without fraction or exponent, else 22; above
// 65535 it is refused rather than wrapped onto another port.
Result<std::uint16_t> read_port(const json& config);

}  // namespace vantorel::desktop
