#include "sessions/transfer_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>

#include "base/errors.hpp"

namespace vantorel::sessions {

namespace {

std::string not_regular(const std::string& path) { return fmt::format("{} is not a regular file", path); }

// Opened without blocking (a FIFO without a peer would wait forever) and
// checked through the descriptor, so a swapped path cannot slip through.
Result<unique_fd> open_regular(const std::string& path, int flags, struct stat& st) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  unique_fd file(fd);
  if (::fstat(fd, &st) != 0) return fail(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

}  // namespace

Result<unique_fd> open_source(const std::string& path, off_t* size) {
  struct stat st = {};
  auto file = open_regular(path, O_RDONLY, st);
  if (file && size != nullptr) *size = st.st_size;
  return file;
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
  bool in_place = !target.empty() && target.back() == '/';
  if (!in_place && ::lstat(target.c_str(), &st) == 0) {
    existing = true;
    if (S_ISLNK(st.st_mode)) {
      // Replace what the link points at, never the link itself.
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
      if (real && ::stat(real.get(), &st) == 0 && S_ISREG(st.st_mode))
        t.final_ = real.get();
      else
        in_place = true;
    } else if (!S_ISREG(st.st_mode)) {
      in_place = true;
    }
  }
  if (!in_place) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string temp = temp_name_beside(t.final_);
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd >= 0) {
        t.file_ = unique_fd(fd);
        t.temp_ = std::move(temp);
        if (existing) ::fchmod(fd, st.st_mode & 07777);
        return t;
      }
      if (errno == EEXIST) continue;
      // A directory that takes no new file may still hold a writable target.
      if (!existing) return fail(last_os_error_text());
      break;
    }
    t.final_ = target;
  }
  struct stat opened = {};
  if (::stat(target.c_str(), &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode))
    return fail(not_regular(target));
  auto file = open_regular(target, O_WRONLY | O_CREAT | O_TRUNC, opened);
  if (!file) return fail(file.error());
  t.file_ = std::move(*file);
  return t;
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
