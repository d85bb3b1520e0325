// Listing, directory creation, rename and delete on a session's file
// connection. Each call opens an SFTP channel of its own under the
// connection's lock and shuts it down before the lock is released.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "sessions/manager.hpp"
#include "sessions/on_connection.hpp"
#include "sessions/remote_dir.hpp"

namespace vantorel::sessions {

namespace {

// A listing of this many entries leaves megabytes free behind it.
constexpr std::size_t kLargeListing = 10'000;

// Last path component, as a path library would name the file.
std::string_view last_component(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto pos = p.rfind('/'); pos != std::string_view::npos) p.remove_prefix(pos + 1);
  if (p == "..") return {};
  return p;
}

SftpEntry make_entry(std::string_view dir, std::string_view name, const LIBSSH2_SFTP_ATTRIBUTES& a) {
  std::string path = join_path(dir, name, JoinRule::absolute_replaces);
  std::string_view last = last_component(path);
  SftpEntry e;
  e.name = utf8::is_valid(last) ? std::string(last) : std::string();
  e.is_dir = kind_of(a) == EntryKind::directory;
  e.size = (a.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? a.filesize : 0;
  e.modified = (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0 ? a.mtime : 0;
  e.path = utf8::is_valid(path) ? std::move(path) : std::string();
  return e;
}

// Runs op(session, sftp) on a fresh SFTP channel of a locked connection.
// After a failed transport the channel's shutdown gives up at once instead
// of waiting out another time-out (see ConnectionInUse).
template <class Op>
auto with_sftp(SshSession& target, Op& op) -> decltype(op(nullptr, nullptr)) {
  LIBSSH2_SESSION* s = target.session.session();
  libssh2::SftpPtr sftp(libssh2_sftp_init(s));
  if (!sftp) return fail(libssh2::session_error(s));
  return op(s, sftp.get());
}

// The frame of every operation: choose the file connection, await its lock,
// then do the SFTP work on the blocking pool.
template <class Op, class R = std::invoke_result_t<Op&, LIBSSH2_SESSION*, LIBSSH2_SFTP*>>
Task<R> on_file_connection(SessionManager& manager, std::string session_id, Op op) {
  auto target = co_await manager.get_sftp_session_target(std::move(session_id));
  if (!target) co_return fail(target.error());
  auto job = [op = std::move(op)](SshSession& s) mutable { return with_sftp(s, op); };
  co_return co_await on_connection(std::move(*target), std::move(job));
}

// Each entry goes to `take` as soon as it is read: nothing of the listing is
// held here.
Status list_dir(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const std::string& path,
                const SessionManager::ListingSink& take) {
  return visit_remote_dir(s, sftp, path, EntryNames::as_listed,
                          [&](std::string_view name, const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
                            return take(make_entry(path, name, attrs));
                          });
}

Status make_dir(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const std::string& path) {
  if (auto ok = check_remote_path(path); !ok) return ok;
  if (libssh2_sftp_mkdir_ex(sftp, path.data(), static_cast<unsigned>(path.size()), 0755) != 0)
    return fail(libssh2::sftp_error(s, sftp));
  return {};
}

Status rename_path(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const std::string& from, const std::string& to) {
  if (auto ok = check_remote_path(from); !ok) return ok;
  if (auto ok = check_remote_path(to); !ok) return ok;
  constexpr long kFlags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
  if (libssh2_sftp_rename_ex(sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
                             static_cast<unsigned>(to.size()), kFlags) != 0)
    return fail(libssh2::sftp_error(s, sftp));
  return {};
}

// The kind of removal follows what the path names on the server (links
// followed), never the caller.
Status remove_path(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const std::string& path) {
  if (auto ok = check_remote_path(path); !ok) return ok;
  const auto len = static_cast<unsigned>(path.size());
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(sftp, path.data(), len, LIBSSH2_SFTP_STAT, &attrs) != 0)
    return fail(libssh2::sftp_error(s, sftp));
  int rc = kind_of(attrs) == EntryKind::directory ? libssh2_sftp_rmdir_ex(sftp, path.data(), len)
                                                  : libssh2_sftp_unlink_ex(sftp, path.data(), len);
  if (rc != 0) return fail(libssh2::sftp_error(s, sftp));
  return {};
}

}  // namespace

json SftpEntry::to_json() const {
  return json{{"isDir", is_dir}, {"modified", modified}, {"name", name}, {"path", path}, {"size", size}};
}

Task<Result<std::vector<SftpEntry>>> SessionManager::sftp_list_dir(std::string session_id, std::string path) {
  std::vector<SftpEntry> out;
  auto keep = [&out](SftpEntry e) -> Result<std::size_t> {
    const std::size_t cost = sizeof(SftpEntry) + e.name.size() + e.path.size();
    out.push_back(std::move(e));
    return cost;
  };
  if (auto listed = co_await sftp_list_dir_each(std::move(session_id), std::move(path), keep); !listed)
    co_return fail(listed.error());
  co_return out;
}

Task<Status> SessionManager::sftp_list_dir_each(std::string session_id, std::string path, ListingSink take) {
  std::size_t entries = 0;
  auto counted = [&entries, take = std::move(take)](SftpEntry e) {
    ++entries;
    return take(std::move(e));
  };
  // A named op: see blocking() (base/runtime.hpp).
  auto op = [path = std::move(path), counted = std::move(counted)](LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp) {
    return list_dir(s, sftp, path, counted);
  };
  Status listed = co_await on_file_connection(*this, std::move(session_id), std::move(op));
  // Once the page has its answer, what the listing held goes back to the system.
  if (entries >= kLargeListing) release_free_memory_later();
  co_return listed;
}

Task<Status> SessionManager::sftp_create_dir(std::string session_id, std::string path) {
  return on_file_connection(
      *this, std::move(session_id),
      [path = std::move(path)](LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp) { return make_dir(s, sftp, path); });
}

Task<Status> SessionManager::sftp_rename(std::string session_id, std::string old_path, std::string new_path) {
  return on_file_connection(*this, std::move(session_id),
                            [from = std::move(old_path), to = std::move(new_path)](
                                LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp) { return rename_path(s, sftp, from, to); });
}

Task<Status> SessionManager::sftp_delete(std::string session_id, std::string path) {
  return on_file_connection(
      *this, std::move(session_id),
      [path = std::move(path)](LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp) { return remove_path(s, sftp, path); });
}

}  // namespace vantorel::sessions
