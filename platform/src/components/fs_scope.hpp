#pragma once
// The paths the file-system component may touch: empty at start, grown by
// the user's picks in the dialogs and drops onto a window. Checked on the
// normalised absolute path with symbolic links resolved, so ".." and links
// cannot lead out of a picked folder.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel::platform::components {

class FsScope {
 public:
  // A picked file, or a folder: with `recursive` everything below it, else
  // the folder itself and its direct entries.
  void allow_file(const std::filesystem::path& p);
  void allow_directory(const std::filesystem::path& p, bool recursive);
  // A file or folder as it is on disk (a folder dropped onto a window counts
  // with everything below it).
  void allow_existing(const std::filesystem::path& p, bool recursive_if_directory);

  bool is_allowed(const std::filesystem::path& p) const;

  // The absolute, lexically normal path with every symbolic link of its
  // existing part resolved; empty for an empty path.
  static std::filesystem::path resolve(const std::filesystem::path& p);

 private:
  struct Entry {
    std::filesystem::path path;
    bool directory = false;
    bool recursive = false;
  };
  mutable std::mutex m_;
  std::vector<Entry> entries_;
};

}  // namespace vantorel::platform::components
