#pragma once
// Diagnostic lines: each is written whole with one write(2), so lines from
// concurrent threads never mix. Passwords and API keys never come here.
#include <string_view>

namespace vantorel {

// Writes `line` followed by a line break to the diagnostic stream.
void log_line(std::string_view line);

// Where diagnostic lines go: standard output by default; the bridge harness
// moves them to standard error so its JSON protocol stays clean.
void set_log_fd(int fd);

// The command layer's backend tag.
inline constexpr std::string_view kBackendTag = "[Native] ";

}  // namespace vantorel
