/*
 * Reads and writes whole local files, joins paths and creates directory trees. Reads go through
 * open_regular, which opens without blocking, checks the file kind on the descriptor and then
 * restores blocking mode. read_all then collects at most 1 GiB, and read_text_file adds a UTF-8
 * check on read_file's result. Writes open the path directly and pass the descriptor to write_all.
 * read_file, read_text_file and write_file assert they are off the worker threads, and the first
 * and last run whole_value on the path first.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/whole_value.hpp"
#include "base/worker_check.hpp"

namespace vantorel {
namespace {

// 1 << 30 bytes, the 1 GiB named in kTooLarge.
constexpr std::size_t kMaxReadBytes = std::size_t{1} << 30;
constexpr std::string_view kTooLarge = "File too large: more than 1 GiB";
// The data files' own text, without the path.
constexpr std::string_view kNotRegular = "Not a regular file";

bool is_dir(const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<RegularFile> open_regular(const std::string& path, int flags, mode_t mode, const NotRegular& not_regular,
                                 int* open_errno) {
  // Zeroed first, so a caller sees 0 whenever the open itself succeeded, including a FIFO or
  // device refused later.
  if (open_errno != nullptr) *open_errno = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (open_errno != nullptr) *open_errno = err;
    return fail(os_error_text(err));
  }
  // Owning the descriptor before fstat means every failing return below closes it.
  RegularFile file{unique_fd(fd), 0};
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error_text());
  // Tested before S_ISREG, so with the flag set a directory gets EISDIR rather than
  // `not_regular.text`.
  if (S_ISDIR(st.st_mode) && not_regular.directory_is_eisdir) {
    if (open_errno != nullptr) *open_errno = EISDIR;
    return fail(os_error_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_regular.text);
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.size = st.st_size;
  return file;
}

std::string not_regular_text(const std::string& path) { return path + " is not a regular file"; }

Result<std::string> read_file(const std::string& path) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  if (auto whole = whole_value("path", path); !whole) return fail(whole.error());
  auto file = open_regular(path, O_RDONLY, 0, {std::string(kNotRegular), true});
  if (!file) return fail(file.error());
  // A size from fstat over 1 GiB fails before any byte is read; exactly 1 GiB passes.
  if (file->size > static_cast<off_t>(kMaxReadBytes)) return fail(std::string(kTooLarge));
  auto data = read_all(file->fd.get(), kMaxReadBytes);
  // Files that grow while read, or report no size (/proc), stop here too.
  if (data && data->size() > kMaxReadBytes) return fail(std::string(kTooLarge));
  return data;
}

Result<std::string> read_text_file(const std::string& path) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  auto data = read_file(path);
  // The UTF-8 check runs only on a successful read; a read error passes through with its own text.
  if (data && !utf8::is_valid(*data)) return fail("stream did not contain valid UTF-8");
  return data;
}

Status write_file(const std::string& path, std::string_view data) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  if (auto whole = whole_value("path", path); !whole) return whole;
  // Whatever the path opens is written: a regular file, a device, a FIFO
  // with a reader. Opened without blocking, a FIFO without a reader fails
  // at once (ENXIO) instead of holding the call.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error_text());
  // Closes the descriptor on return, after write_all has finished.
  const unique_fd owner(fd);
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return write_all(fd, data);
}

// Examples: ("/home/u", "x") gives "/home/u/x"; ("", "x") with empty_is_root gives "/x"; ("", "x")
// with empty_adds_nothing gives "x"; ("d/", "/abs") with absolute_replaces gives "/abs".
std::string join_path(std::string_view dir, std::string_view name, JoinRule rule) {
  if (rule == JoinRule::absolute_replaces && name.starts_with('/')) return std::string(name);
  if (dir.empty() && rule != JoinRule::empty_is_root) return std::string(name);
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool path_exists(const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0;
}

Status create_dir_all(const std::string& path, unsigned mode) {
  if (path.empty()) return fail(os_error_text(ENOENT));
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int err = errno;
  // EEXIST counts as done only for a directory; an existing file there fails with EEXIST's text.
  if (err == EEXIST && is_dir(path)) return {};
  if (err != ENOENT) return fail(os_error_text(err));
  // A parent is missing: make it first, then try again.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  // A single relative name such as "x" has no parent to make, so its ENOENT is returned.
  if (slash == std::string::npos) return fail(os_error_text(err));
  // A slash at index 0 means the parent is the root, "/a" giving "/".
  parent.resize(slash == 0 ? 1 : slash);
  // Stops the recursion calling itself with the same path; for "/" the parent computed is "/"
  // again.
  if (parent != path) {
    if (auto st = create_dir_all(parent, mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  // Trace for "/a/b" with "/a" missing: the first mkdir fails with ENOENT, "/a" is made by the
  // recursive call, then this second mkdir makes "/a/b".
  if (errno == EEXIST && is_dir(path)) return {};
  return fail(last_os_error_text());
}

}  // namespace vantorel
