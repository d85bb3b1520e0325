#pragma once
// Whole-file reads and writes on local paths, exactly as named: no tilde
// expansion, no normalisation; errors are the OS error texts. Only regular
// files are read: a FIFO or a device would hold the call or never end.
// Writing goes to whatever the path opens. A path with a NUL byte is refused.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantorel {

// The file's bytes; refused past 1 GiB.
Result<std::string> read_file(const std::string& path);
// The file's text; "stream did not contain valid UTF-8" when it is not.
Result<std::string> read_text_file(const std::string& path);
// Creates (mode 0666 before the umask) or truncates, then writes all of
// `data`; a FIFO without a reader fails at once with ENXIO's text.
Status write_file(const std::string& path, std::string_view data);

struct RegularFile {
  unique_fd fd;
  off_t size = 0;
};

// What open_regular answers for a path that opens as another kind of file.
struct NotRegular {
  // The error for a FIFO, a device or a socket, and for a directory unless
  // `directory_is_eisdir`.
  std::string text;
  // A directory fails as reading it would: EISDIR's text, and EISDIR as the
  // open's errno.
  bool directory_is_eisdir = false;
};

// Opens `path` with `flags` (and `mode` for a file it creates) without
// blocking, so a FIFO without a peer or a device cannot hold the call, and
// checks the kind through the descriptor, so a swapped path cannot slip
// through; a regular file is then handed back in blocking mode. No terminal
// it opens becomes the controlling one. When the open itself fails the error
// is the OS text and `open_errno`, if given, receives its errno (else 0).
Result<RegularFile> open_regular(const std::string& path, int flags, mode_t mode, const NotRegular& not_regular,
                                 int* open_errno = nullptr);

// "{path} is not a regular file": key files, known_hosts and transfers.
std::string not_regular_text(const std::string& path);

// How join_path puts a name under a directory. Each rule puts a '/' between
// them unless `dir` already ends with one; they differ where `dir` is empty
// or `name` is absolute.
enum class JoinRule {
  // An empty `dir` is the root: "/name". For directories that are never
  // empty (a home directory and what lies in it).
  empty_is_root,
  // An empty `dir` adds nothing: "name". The transfers' paths, where an
  // empty path is the working directory.
  empty_adds_nothing,
  // As empty_adds_nothing, and an absolute `name` replaces `dir`, as a path
  // library's join does. The paths of a remote listing.
  absolute_replaces,
};
std::string join_path(std::string_view dir, std::string_view name, JoinRule rule = JoinRule::empty_is_root);

// Whether the path's metadata can be read, following symbolic links.
bool path_exists(const std::string& path);
// Creates `path` and its missing parents with `mode` before the umask.
Status create_dir_all(const std::string& path, unsigned mode);

}  // namespace vantorel
