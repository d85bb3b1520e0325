#pragma once
// The one registry of the process's SSH connections and interactive shells,
// keyed by the page's session ids.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/events.hpp"
#include "base/json.hpp"
#include "base/poison_mutex.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "sessions/connection_info.hpp"
#include "sessions/ssh_handles.hpp"
#include "sessions/shell_queue.hpp"
#include "sessions/transfer_tuning.hpp"

namespace vantorel::sessions {

// One authenticated connection and what opened it; fields never change.
// `info.key_path` is the key file that authenticated it (the one given, or
// the default key file found), none after a login by password or agent, so
// that further connections log in the same way.
struct SshSession {
  libssh2::Connection session;
  ConnectionInfo info;
};

// One registered connection: its lock, awaited by tasks and held by the one
// blocking job working on it, and what is fixed at registration and read
// without the lock.
class SessionCell : public PoisonMutex<SshSession> {
 public:
  explicit SessionCell(SshSession s);
  const ConnectionInfo& info() const { return info_; }
  // Shuts the socket down from any thread, holder or not: an operation
  // running on it ends at once. Safe while the cell lives, which owns the socket.
  void shut_down() const;

  // The error of the operation that found the link gone (failed or timed
  // out): every later operation fails with it at once, without a round
  // trip. Read and set by the lock's holder.
  const std::optional<std::string>& broken(const Guard&) const { return broken_; }
  void mark_broken(const Guard&, std::string error) { broken_ = std::move(error); }

 private:
  ConnectionInfo info_;
  int fd_;
  std::optional<std::string> broken_;
};

using SharedSession = std::shared_ptr<SessionCell>;

// What connect_sync hands back: the connection and the key path that authenticated it.
struct Connected {
  libssh2::Connection connection;
  std::optional<std::string> key_path_used;
};

// One entry of a remote directory listing.
struct SftpEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  json to_json() const;
};

// Result of a remote command.
struct CommandResult {
  std::string output;
  std::string stderr_text;
  int exit_code = 0;
  json to_json() const;
};

using SessionMap = std::unordered_map<std::string, SharedSession>;
using ShellMap = std::unordered_map<std::string, ShellHandle>;

class SessionManager {
 public:
  SessionManager();
  static SessionManager make() { return SessionManager(); }

  // --- registry -----------------------------------------------------------
  Task<Result<ConnectionInfo>> get_connection_info(std::string session_id);
  Task<Result<SharedSession>> get_sftp_session_target(std::string session_id);
  // Whether an entry exists under exactly this id.
  Task<bool> has_session(std::string session_id);

  // --- connections --------------------------------------------------------
  // Blocking: one authenticated connection. Never call on a task worker.
  static Result<Connected> connect_sync(const ConnectionInfo& info);
  static Task<Result<SshSession>> create_ssh_session_task(ConnectionInfo info);
  Task<Status> connect(std::string session_id, ConnectionInfo info);

  // --- shells ---------------------------------------------------------------
  Task<Status> open_shell(EventSinkPtr app, std::string session_id, std::uint16_t cols, std::uint16_t rows);
  Task<Status> write_shell(std::string session_id, std::string data);
  Task<Status> resize_shell(std::string session_id, std::uint16_t cols, std::uint16_t rows);
  Task<Status> close_shell(std::string session_id);
  Task<void> disconnect_all();

  // --- remote file operations ------------------------------------------------
  Task<Result<std::vector<SftpEntry>>> sftp_list_dir(std::string session_id, std::string path);
  // The same listing handed over entry by entry as it is read, on the
  // blocking pool while the connection is locked, so the caller holds it only
  // in the form it keeps. `take` answers the bytes it keeps of the entry
  // (counted against the listing's bound) or the error that ends the listing.
  using ListingSink = std::function<Result<std::size_t>(SftpEntry entry)>;
  Task<Status> sftp_list_dir_each(std::string session_id, std::string path, ListingSink take);
  Task<Status> sftp_create_dir(std::string session_id, std::string path);
  Task<Status> sftp_rename(std::string session_id, std::string old_path, std::string new_path);
  Task<Status> sftp_delete(std::string session_id, std::string path);

  // --- remote commands --------------------------------------------------------
  Task<Result<CommandResult>> execute_command(std::string session_id, std::string command);

  // --- transfers ----------------------------------------------------------------
  Task<Status> sftp_upload(EventSinkPtr app, std::string session_id, std::string local_path, std::string remote_path);
  Task<Status> sftp_download(EventSinkPtr app, std::string session_id, std::string remote_path,
                             std::string local_path);
  // Blocking: the walk of one transfer, starting on `sftp`, an SFTP channel
  // of `connection`, which opens more channels as the copies ask for them.
  static Status upload_recursive(const libssh2::Connection& connection, LIBSSH2_SFTP* sftp,
                                 const std::string& local_path, const std::string& remote_path,
                                 const TransferTuning& tuning = {});
  static Status download_recursive(const libssh2::Connection& connection, LIBSSH2_SFTP* sftp,
                                   const std::string& remote_path, const std::string& local_path,
                                   const TransferTuning& tuning = {});

  // The maps themselves, for the operations' own files and for tests.
  AsyncGuarded<SessionMap>& sessions() { return *sessions_; }
  AsyncGuarded<ShellMap>& shells() { return *shells_; }

 private:
  Task<Status> sftp_transfer(EventSinkPtr app, std::string session_id, bool upload, std::string from, std::string to);

  std::shared_ptr<AsyncGuarded<SessionMap>> sessions_;
  std::shared_ptr<AsyncGuarded<ShellMap>> shells_;
};

}  // namespace vantorel::sessions
