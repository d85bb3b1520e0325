#pragma once
// Local files of a transfer: sources that never block the transfer, and
// download targets that are replaced only once their new contents are whole.
#include <sys/types.h>

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantorel::sessions {

// Opens a file to upload. A FIFO, device or socket would block or never end,
// so anything but a regular file fails with "{path} is not a regular file".
Result<unique_fd> open_source(const std::string& path, off_t* size = nullptr);

// The file a download writes. An existing regular file (also through a
// symbolic link) is replaced by renaming a complete temporary file from its
// own directory over it, keeping its permission bits; an existing file of
// another kind, or one whose directory cannot take a new file, is written in
// place. Until commit() the temporary file is removed on destruction.
class LocalTarget {
 public:
  static Result<LocalTarget> open(const std::string& target);
  LocalTarget(LocalTarget&&) noexcept;
  LocalTarget& operator=(LocalTarget&&) = delete;
  ~LocalTarget();
  int fd() const { return file_.get(); }
  const std::string& temp_path() const { return temp_; }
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
