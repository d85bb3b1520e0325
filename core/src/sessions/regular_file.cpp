#include "sessions/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/errors.hpp"

namespace vantorel::sessions {

std::string not_regular_text(const std::string& path) { return fmt::format("{} is not a regular file", path); }

Result<RegularFile> open_regular_file(const std::string& path, int flags, mode_t mode, int* open_errno) {
  if (open_errno != nullptr) *open_errno = 0;
  // O_NONBLOCK: opening a FIFO without a writer would wait for one forever.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (open_errno != nullptr) *open_errno = err;
    return fail(os_error_text(err));
  }
  RegularFile f{unique_fd(fd), 0};
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error_text());
  // A directory fails as reading it would have.
  if (S_ISDIR(st.st_mode)) {
    if (open_errno != nullptr) *open_errno = EISDIR;
    return fail(os_error_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_regular_text(path));
  f.size = st.st_size;
  return f;
}

}  // namespace vantorel::sessions
