#pragma once
// A fatal error of the window shell: the report names the thread, gives the
// message and where it was raised, and the process ends with status 101.
#include <source_location>
#include <string>
#include <string_view>

namespace vantorel::platform {

inline constexpr int kFatalExitStatus = 101;

// "thread '{name}' panicked at {file}:{line}:{column}:\n{message}" on stderr.
std::string fatal_report(std::string_view message, const std::source_location& where);

// Writes fatal_report(message, where) to stderr and returns; for a fatal
// error that ends its thread or the main loop first.
void report_fatal(std::string_view message, const std::source_location& where);

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Name of the calling thread ("main" for the process's first thread).
std::string current_thread_name();

}  // namespace vantorel::platform
