#pragma once
// The one owner of a file descriptor (files, sockets, pipes, eventfds), and
// the loops that move whole buffers through one.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantorel {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Reads to end of file, or stops as soon as more than `limit` bytes are in,
// so a caller can tell "too large" from "exactly the limit". Interrupted
// reads are retried; other errors are the OS error text.
Result<std::string> read_all(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of `data`, through short and interrupted writes; an error is the
// OS error text.
Status write_all(int fd, std::string_view data);
// The same at `offset`, leaving the file offset alone.
Status write_all_at(int fd, std::string_view data, std::uint64_t offset);

}  // namespace vantorel
