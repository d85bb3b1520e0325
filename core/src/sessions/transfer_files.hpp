#pragma once
// Local files of a transfer: sources that never block the transfer, and
// download targets that are replaced only once their new contents are whole.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantorel::sessions {

// Opens a file to upload. A FIFO, device or socket would block or never end,
// so anything but a regular file fails with "{path} is not a regular file".
Result<unique_fd> open_source(const std::string& path, off_t* size = nullptr);

// The file a download writes. A target that is absent, or a regular file of
// this user with a single link that this user may write, is replaced by
// renaming a complete temporary file from its own directory over it; the
// temporary file takes over the target's mode and group first. Every other
// target (a link, another owner, more links, another kind of file) is
// written in place through its path, so that the kernel's rules for links
// apply. Until commit() the temporary file is removed on destruction.
class LocalTarget {
 public:
  static Result<LocalTarget> open(const std::string& target);
  LocalTarget(LocalTarget&&) noexcept;
  LocalTarget& operator=(LocalTarget&&) = delete;
  ~LocalTarget();
  const std::string& temp_path() const { return temp_; }
  // Whether the target is replaced through a temporary file.
  bool replaces() const { return !temp_.empty(); }
  // Writes all of `data` at `offset`. A temporary file that runs out of room
  // sets `out_of_room` instead of failing: the contents are to be written
  // again, in place (write_in_place), from their start.
  Status write_at(std::string_view data, std::uint64_t offset, bool& out_of_room);
  // Drops the temporary file and opens the target itself, truncated.
  Status write_in_place();
  // Cuts the file at `size`, for a remote file that ended early.
  Status truncate(std::uint64_t size);
  Status commit();

 private:
  LocalTarget() = default;
  unique_fd file_;
  std::string final_;
  std::string temp_;  // empty: written in place
};

// A fresh name for a temporary file in the directory of `target` (a
// relative target gets a relative name).
std::string temp_name_beside(const std::string& target);

}  // namespace vantorel::sessions
