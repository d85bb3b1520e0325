// Uploads and downloads: a fresh connection per transfer and a depth-first
// walk that follows symbolic links. The walk runs on the first SFTP channel
// and hands the files it meets to a few more channels of the same
// connection, so that several small files, or the parts of a large upload,
// are in flight at once: a single channel is bound by its round trips and
// by the server's channel window. This file is the frame: the connection,
// the first channel, the walk on it and the event.
#include <string>

#include "base/worker_check.hpp"
#include "sessions/manager.hpp"
#include "sessions/ssh_handles.hpp"
#include "sessions/transfer_state.hpp"

namespace vantorel::sessions {

namespace {

using transfer::Co;
using transfer::Transfer;

// Whether the server offered posix-rename@openssh.com, without asking it:
// libssh2 keeps that to itself, answers LIBSSH2_FX_OP_UNSUPPORTED at once
// when it was not offered, and otherwise refuses a name longer than an SFTP
// string can carry before it sends or reads anything.
bool offers_posix_rename(LIBSSH2_SFTP* sftp) {
  constexpr std::size_t kTooLong = std::size_t{0xffffffff} + 1;
  return libssh2_sftp_posix_rename_ex(sftp, "", kTooLong, "", 0) == LIBSSH2_ERROR_OUT_OF_BOUNDARY;
}

// The first channel: walks the tree, then copies like the others.
Co<int> walk_and_copy(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& from, const std::string& to) {
  if (t.upload) {
    t.atomic = offers_posix_rename(sftp);
    (void)co_await transfer::walk_upload(t, sftp, from, to);
  } else {
    (void)co_await transfer::walk_download(t, sftp, from, to);
  }
  co_return co_await t.pool.walk_ended(sftp);
}

Status run_walk(const libssh2::Connection& connection, LIBSSH2_SFTP* sftp, bool upload, const std::string& from,
                const std::string& to, const TransferTuning& tuning) {
  Transfer t(connection.session(), connection.fd(), upload, tuning);
  t.loop.spawn(walk_and_copy(t, sftp, from, to));
  t.loop.run();
  if (t.pool.failed()) return fail(t.pool.failure());
  return {};
}

// The blocking half of a transfer: its own connection and SFTP channels, the
// walk, and the event only after success.
Status run_transfer(const EventSinkPtr& app, const ConnectionInfo& info, const char* event, bool upload,
                    const std::string& from, const std::string& to) {
  auto connected = SessionManager::connect_sync(info);
  if (!connected) return fail(connected.error());
  libssh2::Connection connection = std::move(connected->connection);

  Status status;
  {
    libssh2::SftpPtr sftp(libssh2_sftp_init(connection.session()));
    if (!sftp) return fail(libssh2::session_error(connection.session()));
    status = upload ? SessionManager::upload_recursive(connection, sftp.get(), from, to)
                    : SessionManager::download_recursive(connection, sftp.get(), from, to);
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

Status SessionManager::upload_recursive(const libssh2::Connection& connection, LIBSSH2_SFTP* sftp,
                                        const std::string& local_path, const std::string& remote_path,
                                        const TransferTuning& tuning) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  return run_walk(connection, sftp, true, local_path, remote_path, tuning);
}

Status SessionManager::download_recursive(const libssh2::Connection& connection, LIBSSH2_SFTP* sftp,
                                          const std::string& remote_path, const std::string& local_path,
                                          const TransferTuning& tuning) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  return run_walk(connection, sftp, false, remote_path, local_path, tuning);
}

Task<Status> SessionManager::sftp_transfer(EventSinkPtr app, std::string session_id, bool upload, std::string from,
                                           std::string to) {
  auto info = co_await get_connection_info(std::move(session_id));
  if (!info) co_return fail(info.error());
  // Named: see blocking().
  auto job = [app = std::move(app), info = std::move(*info), upload, from = std::move(from),
              to = std::move(to)]() -> Status {
    return run_transfer(app, info, upload ? "upload-progress" : "download-progress", upload, from, to);
  };
  co_return co_await blocking(std::move(job));
}

Task<Status> SessionManager::sftp_upload(EventSinkPtr app, std::string session_id, std::string local_path,
                                         std::string remote_path) {
  return sftp_transfer(std::move(app), std::move(session_id), true, std::move(local_path), std::move(remote_path));
}

Task<Status> SessionManager::sftp_download(EventSinkPtr app, std::string session_id, std::string remote_path,
                                           std::string local_path) {
  return sftp_transfer(std::move(app), std::move(session_id), false, std::move(remote_path), std::move(local_path));
}

}  // namespace vantorel::sessions
