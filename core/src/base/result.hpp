#pragma once
// Every fallible operation returns a Result; the error string is exactly the
// text the page receives.
#include <expected>
#include <string>

namespace vantorel {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace vantorel
