#include "sessions/transfer_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace vantorel::sessions {

namespace {

bool lack_of_room(int err) { return err == ENOSPC || err == EDQUOT; }

// A transfer's local file is a regular one: a FIFO, a device or a
// directory would block or never end.
Result<RegularFile> open_local_file(const std::string& path, int flags) {
  return open_regular(path, flags, 0666, {not_regular_text(path)});
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

}  // namespace

Result<unique_fd> open_source(const std::string& path, off_t* size) {
  auto file = open_local_file(path, O_RDONLY);
  if (!file) return fail(file.error());
  if (size != nullptr) *size = file->size;
  return std::move(file->fd);
}

std::string temp_name_beside(const std::string& target) {
  unsigned char r[8];
  if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    for (auto& b : r) b = static_cast<unsigned char>(std::rand());
  std::string hex;
  for (unsigned char b : r) hex += fmt::format("{:02x}", b);
  return directory_of(target) + ".vantorel-" + hex + ".part";
}

Result<LocalTarget> LocalTarget::open(const std::string& target) {
  LocalTarget t;
  t.final_ = target;
  struct stat st = {};
  bool existing = false;
  bool replace = !target.empty() && target.back() != '/';
  if (replace) {
    if (::lstat(target.c_str(), &st) == 0) {
      existing = true;
      // Renaming over anything else would change what writing in place
      // keeps: its owner, its other links, the file a link leads to, or a
      // refusal to write.
      replace = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
                ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
    } else {
      replace = errno == ENOENT;
    }
  }
  for (int attempt = 0; replace && attempt < 16; ++attempt) {
    std::string temp = temp_name_beside(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      // A full disk, or a directory that takes no new file, may still hold
      // a target that can be written in place.
      if (existing || lack_of_room(errno)) break;
      return fail(last_os_error_text());
    }
    unique_fd file(fd);
    // The group first: changing it may clear set-id bits that the mode sets again.
    if (existing && (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0)) {
      ::unlink(temp.c_str());
      break;
    }
    t.file_ = std::move(file);
    t.temp_ = std::move(temp);
    return t;
  }
  if (auto opened = t.write_in_place(); !opened) return fail(opened.error());
  return t;
}

Status LocalTarget::write_in_place() {
  file_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  struct stat opened = {};
  if (::stat(final_.c_str(), &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode))
    return fail(not_regular_text(final_));
  auto file = open_local_file(final_, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return fail(file.error());
  file_ = std::move(file->fd);
  return {};
}

Status LocalTarget::write_at(std::string_view data, std::uint64_t offset, bool& out_of_room) {
  out_of_room = false;
  Status status = write_all_at(file_.get(), data, offset);
  if (status || temp_.empty()) return status;
  if (status.error() != os_error_text(ENOSPC) && status.error() != os_error_text(EDQUOT)) return status;
  out_of_room = true;
  return {};
}

Status LocalTarget::truncate(std::uint64_t size) {
  if (::ftruncate(file_.get(), static_cast<off_t>(size)) != 0) return fail(last_os_error_text());
  return {};
}

LocalTarget::LocalTarget(LocalTarget&& o) noexcept
    : file_(std::move(o.file_)), final_(std::move(o.final_)), temp_(std::move(o.temp_)) {
  o.temp_.clear();
}

LocalTarget::~LocalTarget() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status LocalTarget::commit() {
  int fd = file_.release();
  if (fd >= 0 && ::close(fd) != 0) return fail(last_os_error_text());
  if (temp_.empty()) return {};
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return fail(last_os_error_text());
  temp_.clear();
  return {};
}

}  // namespace vantorel::sessions
