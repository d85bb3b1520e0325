/*
 * Owns descriptors and moves whole buffers through them with read, write and pwrite loops that
 * retry EINTR and turn other failures into the OS error text.
 */
#include "base/unique_fd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.hpp"

namespace vantorel {

void unique_fd::reset(int fd) noexcept {
  // close is not retried after EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  struct stat st = {};
  // Only a regular file with a known size gets a reserve, capped at limit; an fstat failure just
  // skips it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  char buf[65536];
  // The loop stops once size passes limit, so the result can exceed limit by up to one 64 KiB
  // buffer; limit 10 with a 65536-byte first read returns all 65536.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(last_os_error_text());
    }
  }
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_all_at(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    // pwrite leaves the descriptor's own offset alone, so offset is advanced here in step with the
    // data consumed.
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace vantorel
