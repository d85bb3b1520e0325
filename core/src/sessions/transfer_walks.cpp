// The walks of a transfer: depth-first, following symbolic links, each
// directory's whole listing read before anything below it, every file
// handed to the pool in the walk's order.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "sessions/transfer_state.hpp"

namespace vantorel::sessions::transfer {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct DirId {
  dev_t dev;
  ino_t ino;
};

// An empty path names the working directory: what lies in it is named alone.
constexpr JoinRule kInside = JoinRule::empty_adds_nothing;

std::string loop_error(const std::string& path) {
  return fmt::format("Directory loop: {} leads back to a directory that is already being copied", path);
}

Co<int> upload_entry(Transfer& t, LIBSSH2_SFTP* sftp, std::string local, std::string remote,
                     std::vector<DirId>& ancestors, bool new_parent) {
  struct stat st = {};
  if (!(::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    FileJob job;
    job.from = std::move(local);
    job.to = std::move(remote);
    job.new_parent = new_parent;
    co_return co_await t.pool.hand_out(sftp, std::move(job));
  }
  for (const DirId& a : ancestors)
    if (a.dev == st.st_dev && a.ino == st.st_ino) {
      t.pool.walk_failed(loop_error(local));
      co_return 0;
    }
  if (t.walk.depth >= t.walk.max_depth) {
    t.pool.walk_failed(too_deep(local, t.walk.max_depth));
    co_return 0;
  }

  bool missing = new_parent;
  if (!missing) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const auto asked = Clock::now();
    missing = co_await remote_stat(t, sftp, remote, LIBSSH2_SFTP_STAT, attrs) != 0;
    t.timed(asked);
  }
  if (missing) {
    const auto asked = Clock::now();
    long rc = co_await call(t.loop, [&] {
      return libssh2_sftp_mkdir_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()), 0755);
    });
    t.timed(asked);
    if (rc != 0) {
      t.pool.walk_failed(t.sftp_error(sftp));
      co_return 0;
    }
  }

  // The whole listing first, so that a level holds no descriptor while the
  // walk is below it.
  Level level(t.walk, local.size() + remote.size());
  {
    DirPtr dir(::opendir(local.c_str()));
    if (!dir) {
      t.pool.walk_failed(last_os_error_text());
      co_return 0;
    }
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno == 0) break;
        t.pool.walk_failed(last_os_error_text());
        co_return 0;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!level.add(name, EntryKind::unknown, std::nullopt)) {
        t.pool.walk_failed(too_much(local));
        co_return 0;
      }
    }
  }
  ancestors.push_back({st.st_dev, st.st_ino});
  Entries::Entry e;
  while (!t.pool.failed() && level.entries.next(e))
    (void)co_await upload_entry(t, sftp, join_path(local, e.name, kInside), join_path(remote, e.name, kInside),
                                ancestors, missing);
  ancestors.pop_back();
  co_return 0;
}

// The server's resolved form of a directory path, for loop detection; the
// path itself when the server cannot resolve it.
Co<std::string> remote_realpath(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path) {
  std::vector<char> out(4096 + 1);
  long n = co_await call(t.loop, [&] {
    return libssh2_sftp_symlink_ex(sftp, path.data(), static_cast<unsigned>(path.size()), out.data(),
                                   static_cast<unsigned>(out.size() - 1), LIBSSH2_SFTP_REALPATH);
  });
  if (n <= 0) co_return path;
  co_return std::string(out.data(), static_cast<std::size_t>(n));
}

// `listed`: the entry's kind and size from its directory's listing, which
// serve for anything but a link (links are followed with a stat). Only
// regular files are copied, and directories walked: a device or a FIFO
// would never end, or hold the server.
Co<int> download_entry(Transfer& t, LIBSSH2_SFTP* sftp, std::string remote, std::string local,
                       std::vector<std::string>& ancestors, const Entries::Entry* listed) {
  EntryKind kind = EntryKind::unknown;
  std::optional<std::uint64_t> size;
  if (listed != nullptr && listed->kind != EntryKind::link) {
    kind = listed->kind;
    size = listed->size;
  } else {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const auto asked = Clock::now();
    const long rc = co_await remote_stat(t, sftp, remote, LIBSSH2_SFTP_STAT, attrs);
    t.timed(asked);
    if (rc != 0) {
      t.pool.walk_failed(t.sftp_error(sftp));
      co_return 0;
    }
    kind = kind_of(attrs);
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) size = attrs.filesize;
  }

  if (kind != EntryKind::directory && kind != EntryKind::regular && kind != EntryKind::unknown) {
    t.pool.walk_failed(not_regular_text(remote));
    co_return 0;
  }
  if (kind != EntryKind::directory) {
    FileJob job;
    job.from = std::move(remote);
    job.to = std::move(local);
    job.size = size;
    co_return co_await t.pool.hand_out(sftp, std::move(job));
  }

  if (t.walk.depth >= t.walk.max_depth) {
    t.pool.walk_failed(too_deep(remote, t.walk.max_depth));
    co_return 0;
  }
  std::string resolved = co_await remote_realpath(t, sftp, remote);
  for (const std::string& a : ancestors)
    if (a == resolved) {
      t.pool.walk_failed(loop_error(remote));
      co_return 0;
    }
  // An empty target names the working directory, which is there.
  if (auto r = local.empty() ? Status{} : create_dir_all(local, 0777); !r) {
    t.pool.walk_failed(r.error());
    co_return 0;
  }
  Level level(t.walk, remote.size() + local.size() + resolved.size());
  // No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.
  Status listed_ok = fail(too_much(remote));
  if (level.within_bounds()) listed_ok = co_await list_remote_dir(t, sftp, remote, level);
  if (!listed_ok) {
    t.pool.walk_failed(listed_ok.error());
    co_return 0;
  }
  ancestors.push_back(std::move(resolved));
  Entries::Entry e;
  while (!t.pool.failed() && level.entries.next(e)) {
    (void)co_await download_entry(t, sftp, join_path(remote, e.name, kInside), join_path(local, e.name, kInside),
                                  ancestors, &e);
  }
  ancestors.pop_back();
  co_return 0;
}

}  // namespace

Co<int> walk_upload(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& local, const std::string& remote) {
  std::vector<DirId> ancestors;
  co_return co_await upload_entry(t, sftp, local, remote, ancestors, false);
}

Co<int> walk_download(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& remote, const std::string& local) {
  std::vector<std::string> ancestors;
  co_return co_await download_entry(t, sftp, remote, local, ancestors, nullptr);
}

}  // namespace vantorel::sessions::transfer
