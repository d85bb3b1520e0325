#pragma once
// How many shell threads are alive right now, ended or not by the registry;
// a process that wants to end cleanly waits for none to be left.
#include <cstddef>

namespace vantorel::sessions {

std::size_t running_shell_threads();

}  // namespace vantorel::sessions
