#pragma once
// Opening a local file that must be a regular one (a key file, known_hosts)
// without hanging on a FIFO or a device put in its place.
#include <sys/types.h>

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantorel::sessions {

struct RegularFile {
  unique_fd fd;
  off_t size = 0;
};

// Opens `path` with `flags` plus O_NONBLOCK, O_NOCTTY and O_CLOEXEC and
// refuses anything but a regular file with "{path} is not a regular file".
// When the open itself fails, or `path` is a directory, the error is the
// operating system's text ("Is a directory" for the latter) and `open_errno`,
// if given, receives its errno (else 0).
Result<RegularFile> open_regular_file(const std::string& path, int flags, mode_t mode = 0, int* open_errno = nullptr);

// "{path} is not a regular file"
std::string not_regular_text(const std::string& path);

}  // namespace vantorel::sessions
