#pragma once
// Runs a local program directly (no shell) with an argument vector, empty
// standard input, and waits for it without a time-out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vantorel {

enum class Output {
  capture,  // standard output and standard error are collected
  discard,  // both go to /dev/null
};

struct ProgramExit {
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;

  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string status_text() const;
};

// `program` without a '/' is looked up on PATH. Fails with the OS error text
// when the program cannot be started.
Result<ProgramExit> run_program(const std::string& program, const std::vector<std::string>& args,
                                Output output = Output::capture);

// Path of the first executable regular file called `name` in the PATH
// directories, or none.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace vantorel
