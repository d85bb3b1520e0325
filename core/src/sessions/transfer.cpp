// Uploads and downloads: a fresh connection per transfer, one SFTP channel,
// and a depth-first walk that follows symbolic links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/ssh_handles.hpp"
#include "sessions/manager.hpp"
#include "sessions/remote_dir.hpp"

namespace vantorel::sessions {

namespace {

// libssh2 splits SFTP data into 30,000-byte requests; a buffer of whole
// requests near 1 MiB keeps the pipeline full without a ragged last packet.
constexpr std::size_t kRequest = 30000;
constexpr std::size_t kCopyBuffer = 35 * kRequest;
// Upload bytes handed to libssh2 at once. More in flight measured slower on
// loopback: OpenSSH's sshd spends its time moving its larger input buffer.
constexpr std::size_t kWriteAhead = kCopyBuffer;

// Owns a local file descriptor.
class LocalFile {
 public:
  explicit LocalFile(int fd) : fd_(fd) {}
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string join(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string loop_error(const std::string& path) {
  return fmt::format("Directory loop: {} leads back to a directory that is already being copied", path);
}

// Writes all of buf to fd, repeating after signals and short writes.
Status write_all(int fd, const char* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Streams the local file to the remote handle. libssh2 keeps writing ahead
// of the server's acknowledgements; the unacknowledged rest of the buffer is
// handed back unchanged on the next call, as its write-ahead requires, so the
// buffer holds twice the write-ahead and is compacted only when its tail runs out.
Status copy_to_remote(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, int fd, LIBSSH2_SFTP_HANDLE* handle) {
  std::vector<char> buf(2 * kWriteAhead);
  std::size_t head = 0;  // first byte not yet acknowledged
  std::size_t tail = 0;  // end of the bytes read from the local file
  bool eof = false;
  for (;;) {
    while (!eof && tail - head < kWriteAhead) {
      if (tail == buf.size()) {
        std::memmove(buf.data(), buf.data() + head, tail - head);
        tail -= head;
        head = 0;
      }
      ssize_t n = ::read(fd, buf.data() + tail, buf.size() - tail);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error_text());
      }
      if (n == 0) {
        eof = true;
        break;
      }
      tail += static_cast<std::size_t>(n);
    }
    if (head == tail) return {};
    ssize_t n = libssh2_sftp_write(handle, buf.data() + head, std::min(tail - head, kWriteAhead));
    if (n < 0) return fail(ssh::sftp_error_message(session, sftp));
    head += static_cast<std::size_t>(n);
  }
}

// Streams the remote handle into the local file. libssh2 reads ahead four
// times the buffer size, so a small file gets a small buffer: a full one
// would send some 140 read requests for a file of a few bytes. The size is
// only a hint; the copy runs to the end of the file whatever it is.
Status copy_from_remote(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle, int fd,
                        std::optional<std::uint64_t> size_hint) {
  std::size_t size = kCopyBuffer;
  if (size_hint) size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*size_hint + 1, kRequest, kCopyBuffer));
  std::vector<char> buf(size);
  for (;;) {
    ssize_t n = libssh2_sftp_read(handle, buf.data(), buf.size());
    if (n < 0) return fail(ssh::sftp_error_message(session, sftp));
    if (n == 0) return {};
    if (auto st = write_all(fd, buf.data(), static_cast<std::size_t>(n)); !st) return st;
  }
}

struct DirId {
  dev_t dev;
  ino_t ino;
};

Status upload_walk(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& local, const std::string& remote,
                   std::vector<DirId>& ancestors) {
  struct stat st{};
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    for (const DirId& a : ancestors)
      if (a.dev == st.st_dev && a.ino == st.st_ino) return fail(loop_error(local));

    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()), LIBSSH2_SFTP_STAT, &attrs) !=
        0) {
      if (libssh2_sftp_mkdir_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()), 0755) != 0)
        return fail(ssh::sftp_error(session, sftp));
    }

    DirPtr dir(::opendir(local.c_str()));
    if (!dir) return fail(last_os_error_text());
    ancestors.push_back({st.st_dev, st.st_ino});
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return fail(last_os_error_text());
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto r = upload_walk(session, sftp, join(local, name), join(remote, name), ancestors); !r) return r;
    }
    ancestors.pop_back();
    return {};
  }

  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  LocalFile file(fd);

  ssh::SftpHandlePtr handle(libssh2_sftp_open_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()),
                                                 LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                                 LIBSSH2_SFTP_OPENFILE));
  if (!handle) return fail(ssh::sftp_error(session, sftp));
  return copy_to_remote(session, sftp, file.fd(), handle.get());
}

// Creates path and every missing parent; an existing directory is accepted.
Status create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st{};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (err != ENOENT) return fail(os_error_text(err));
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash == std::string::npos) return fail(os_error_text(err));
  parent.resize(slash);
  if (!parent.empty())
    if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error_text(err));
}

// The server's resolved form of a directory path, for loop detection; the
// path itself when the server cannot resolve it.
std::string remote_realpath(LIBSSH2_SFTP* sftp, const std::string& path) {
  std::vector<char> out(4096 + 1);
  int n = libssh2_sftp_symlink_ex(sftp, path.data(), static_cast<unsigned>(path.size()), out.data(),
                                  static_cast<unsigned>(out.size() - 1), LIBSSH2_SFTP_REALPATH);
  if (n <= 0) return path;
  return std::string(out.data(), static_cast<std::size_t>(n));
}

Status download_walk(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& remote, const std::string& local,
                     std::vector<std::string>& ancestors) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()), LIBSSH2_SFTP_STAT, &attrs) != 0)
    return fail(ssh::sftp_error(session, sftp));

  const bool is_dir = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
                      (attrs.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
  if (is_dir) {
    std::string resolved = remote_realpath(sftp, remote);
    for (const std::string& a : ancestors)
      if (a == resolved) return fail(loop_error(remote));

    if (auto r = create_dir_all(local); !r) return r;

    // Checked names only: each becomes a local path below `local`.
    std::vector<std::string> names;
    {
      auto listed = read_remote_names(session, sftp, remote);
      if (!listed) return fail(listed.error());
      names = std::move(*listed);
    }

    ancestors.push_back(std::move(resolved));
    for (const std::string& n : names)
      if (auto r = download_walk(session, sftp, join(remote, n), join(local, n), ancestors); !r) return r;
    ancestors.pop_back();
    return {};
  }

  ssh::SftpHandlePtr handle(libssh2_sftp_open_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()),
                                                 LIBSSH2_FXF_READ, 0644, LIBSSH2_SFTP_OPENFILE));
  if (!handle) return fail(ssh::sftp_error(session, sftp));
  int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  LocalFile file(fd);
  std::optional<std::uint64_t> size_hint;
  if ((attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) size_hint = attrs.filesize;
  return copy_from_remote(session, sftp, handle.get(), file.fd(), size_hint);
}

// The blocking half of a transfer: its own connection and SFTP channel, the
// walk, and the event only after success.
template <class Walk>
Status run_transfer(const EventSinkPtr& app, const ConnectionInfo& info, const char* event, Walk walk) {
  auto connected = SessionManager::connect_sync(info.host, info.port, info.username, info.key_path, info.password);
  if (!connected) return fail(connected.error());
  ssh::Connection connection = std::move(connected->connection);
  LIBSSH2_SESSION* session = connection.session();

  Status status;
  {
    ssh::SftpPtr sftp(libssh2_sftp_init(session));
    if (!sftp) return fail(ssh::session_error(session));
    status = walk(session, sftp.get());
  }
  if (status && app) {
    try {
      app->emit(event, json{{"progress", 100}});
    } catch (...) {
      // The page missing one event must not turn a finished copy into a failure.
    }
  }
  return status;
}

}  // namespace

Status SessionManager::upload_recursive(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& local_path,
                                        const std::string& remote_path) {
  std::vector<DirId> ancestors;
  return upload_walk(session, sftp, local_path, remote_path, ancestors);
}

Status SessionManager::download_recursive(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& remote_path,
                                          const std::string& local_path) {
  std::vector<std::string> ancestors;
  return download_walk(session, sftp, remote_path, local_path, ancestors);
}

Task<Status> SessionManager::sftp_upload(EventSinkPtr app, std::string session_id, std::string local_path,
                                         std::string remote_path) {
  auto info = co_await get_connection_info(std::move(session_id));
  if (!info) co_return fail(info.error());
  // A named job: g++ 12 mis-copies string captures of a lambda temporary
  // inside a coroutine.
  auto job = [app = std::move(app), info = std::move(*info), local = std::move(local_path),
              remote = std::move(remote_path)]() -> Status {
    return run_transfer(app, info, "upload-progress", [&](LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp) {
      return upload_recursive(s, sftp, local, remote);
    });
  };
  co_return co_await blocking(std::move(job));
}

Task<Status> SessionManager::sftp_download(EventSinkPtr app, std::string session_id, std::string remote_path,
                                           std::string local_path) {
  auto info = co_await get_connection_info(std::move(session_id));
  if (!info) co_return fail(info.error());
  // A named job: g++ 12 mis-copies string captures of a lambda temporary
  // inside a coroutine.
  auto job = [app = std::move(app), info = std::move(*info), remote = std::move(remote_path),
              local = std::move(local_path)]() -> Status {
    return run_transfer(app, info, "download-progress", [&](LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp) {
      return download_recursive(s, sftp, remote, local);
    });
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace vantorel::sessions
