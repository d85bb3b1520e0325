#pragma once
// The compiled application context: configuration, package information,
// icons and the page's grants, all fixed when the program is built.
#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "base/result.hpp"

namespace vantorel::desktop {

// The fixed texts parsed while the context is made.
struct ContextTexts {
  std::string_view version = "1.0.0";
  std::string_view dev_url = "http://localhost:1420/";
};

// A failure inside the context's creation: its message and where it arose.
struct ContextFailure {
  std::string message;
  std::source_location where;
};

// The application context from the compiled values.
std::expected<platform::AppContext, ContextFailure> make_app_context(const ContextTexts& texts = {});

struct SemVer {
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};
// MAJOR.MINOR.PATCH[-pre][+build] as semantic versioning 2.0.0 has it.
Result<SemVer> parse_semver(std::string_view text);

// The origin ("http://localhost:1420") of an absolute http(s) address.
Result<std::string> parse_http_origin(std::string_view url);

}  // namespace vantorel::desktop
