/*
 * Opens absolute paths without following any symbolic link. open_no_links first tries the openat2
 * system call with RESOLVE_NO_SYMLINKS; when the kernel lacks it (ENOSYS) a process-wide flag is
 * set and every later call walks the path from "/" one component at a time, opening each with
 * O_NOFOLLOW relative to the previous directory's descriptor. mkdir_no_links walks the same way,
 * creating missing directories as it goes.
 */
#include "components/fs_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::platform::components {

namespace fs = std::filesystem;

namespace {

// Set once openat2 reports ENOSYS; relaxed ordering is enough, since a stale false only costs one
// more ENOSYS attempt.
std::atomic<bool> g_no_openat2{false};

// Drops the root and "." parts, so "/a/./b" gives {"a","b"} and "/" gives none; ".." is kept so
// that the walkers can refuse it.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& c : path.relative_path())
    if (!c.empty() && c != ".") out.push_back(c.string());
  return out;
}

std::expected<unique_fd, int> open_at(int dir, const std::string& name, int flags) {
  int fd;
  do fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  // Owned from here, so the early returns below close the descriptor.
  unique_fd out(fd);
  // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
  if (flags & O_PATH) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return out;
}

std::expected<unique_fd, int> open_root() {
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return unique_fd(fd);
}

// The directory that holds `parts[0..count)`, walked from "/".
std::expected<unique_fd, int> walk(const std::vector<std::string>& parts, std::size_t count) {
  auto dir = open_root();
  if (!dir) return dir;
  for (std::size_t i = 0; i < count; ++i) {
    // A ".." part fails with EINVAL instead of climbing out of the directory reached so far.
    if (parts[i] == "..") return std::unexpected(EINVAL);
    auto next = open_at(dir->get(), parts[i], O_PATH | O_DIRECTORY);
    if (!next) return next;
    *dir = std::move(*next);
  }
  return dir;
}

std::expected<unique_fd, int> open_walk(const fs::path& path, int flags) {
  const auto parts = components_of(path);
  if (parts.empty()) {
    // The path "/" has no last component, so it is opened directly with the caller's flags.
    const int fd = ::open("/", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return unique_fd(fd);
  }
  // Walks every part but the last as a directory, then opens the last with the caller's flags.
  auto dir = walk(parts, parts.size() - 1);
  if (!dir) return dir;
  if (parts.back() == "..") return std::unexpected(EINVAL);
  return open_at(dir->get(), parts.back(), flags);
}

std::expected<unique_fd, int> open_openat2(const fs::path& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_NO_MAGICLINKS also refuses /proc-style magic links.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return unique_fd(static_cast<int>(fd));
}

}  // namespace

std::expected<unique_fd, int> open_no_links(const fs::path& path, int flags, OpenWay way) {
  if (!path.is_absolute()) return std::unexpected(EINVAL);
  if (way == OpenWay::best && !g_no_openat2.load(std::memory_order_relaxed)) {
    auto fd = open_openat2(path, flags);
    // Any result but ENOSYS, success or another error, is final.
    if (fd || fd.error() != ENOSYS) return fd;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_walk(path, flags);
}

std::expected<void, int> mkdir_no_links(const fs::path& path, bool recursive, OpenWay way) {
  const auto parts = components_of(path);
  // "/" has no component to create and answers EEXIST; a relative path answers EINVAL.
  if (!path.is_absolute() || parts.empty()) return std::unexpected(path.is_absolute() ? EEXIST : EINVAL);
  if (!recursive) {
    auto parent = open_no_links(path.parent_path(), O_PATH | O_DIRECTORY, way);
    if (!parent) return std::unexpected(parent.error());
    // The last component is made inside the link-free parent descriptor, so a missing parent fails
    // with ENOENT.
    if (::mkdirat(parent->get(), parts.back().c_str(), 0777) != 0) return std::unexpected(errno);
    return {};
  }
  auto dir = open_root();
  if (!dir) return std::unexpected(dir.error());
  for (const auto& part : parts) {
    if (part == "..") return std::unexpected(EINVAL);
    auto next = open_at(dir->get(), part, O_PATH | O_DIRECTORY);
    if (!next && next.error() == ENOENT) {
      // EEXIST is tolerated so that a directory made concurrently still counts; the part is then
      // reopened with O_NOFOLLOW, so a link placed there fails.
      if (::mkdirat(dir->get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      next = open_at(dir->get(), part, O_PATH | O_DIRECTORY);
    }
    if (!next) return std::unexpected(next.error());
    *dir = std::move(*next);
  }
  return {};
}

}  // namespace vantorel::platform::components
