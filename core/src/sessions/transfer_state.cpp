/*
 * Builds a transfer's shared state and the remote calls its walks and copies make through the
 * loop. The constructor binds the pool's copy to upload_file or download_file by the transfer's
 * direction. The error readers check the loop's time-out, then a lost link, before asking libssh2.
 */
#include "sessions/transfer_state.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "sessions/ssh_handles.hpp"

namespace vantorel::sessions::transfer {

namespace {

constexpr const char* kTimedOut = "Timed out waiting on socket";

}  // namespace

Transfer::Transfer(LIBSSH2_SESSION* s, int fd, bool up, const TransferTuning& given)
    : tuning(given),
      loop(s, fd, tuning.silence_limit),
      session(s),
      upload(up),
      pool(loop, s, tuning, [this](LIBSSH2_SFTP* sftp, const FileJob& job) {
        // The direction is read on each copy, but nothing here changes it after construction.
        return upload ? upload_file(*this, sftp, job) : download_file(*this, sftp, job);
      }) {
  walk.max_depth = up ? kUploadDepth : kDownloadDepth;
}

std::string Transfer::sftp_error(LIBSSH2_SFTP* sftp) const {
  // When the loop gave up on a silent link, libssh2's own error is not the cause, so the time-out
  // text comes first.
  if (loop.timed_out()) return ssh_session_error_text(LIBSSH2_ERROR_TIMEOUT, kTimedOut);
  if (lost()) return libssh2::session_error(session, LIBSSH2_ERROR_SOCKET_DISCONNECT);
  return libssh2::sftp_error(session, sftp);
}

std::string Transfer::sftp_message(LIBSSH2_SFTP* sftp) const {
  if (loop.timed_out()) return kTimedOut;
  if (lost()) return libssh2::describe_error_code(LIBSSH2_ERROR_SOCKET_DISCONNECT);
  return libssh2::sftp_error_message(session, sftp);
}

std::size_t Transfer::read_buffer() const {
  if (!round_trip) return tuning.read_buffer;
  // Read-ahead is four buffers, so each buffer is a quarter of what read_rate needs in flight. At
  // 20 ms, 0.02 × 400,000,000 = 8,000,000 bytes, so the buffer is 2,000,000. At 1 ms it is
  // 100,000, raised to read_buffer.
  const double ahead = std::chrono::duration<double>(*round_trip).count() * static_cast<double>(tuning.read_rate);
  return std::clamp(static_cast<std::size_t>(ahead / 4), tuning.read_buffer, tuning.max_read_buffer);
}

// A dead loop with a pending "would block" means the link closed under the call, not that the
// server answered with an error.
bool Transfer::lost() const { return loop.dead() && libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN; }

Co<RemoteHandle> open_remote(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags, long mode,
                             int type) {
  LIBSSH2_SFTP_HANDLE* h = co_await call_ptr(t.loop, [&] {
    return libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), flags, mode, type);
  });
  // A null handle still yields a RemoteHandle, which callers test as false to read the error.
  co_return RemoteHandle(t.loop, h);
}

Co<long> remote_stat(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, int how,
                     LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  co_return co_await call(t.loop, [&] {
    return libssh2_sftp_stat_ex(sftp, path.data(), static_cast<unsigned>(path.size()), how, &attrs);
  });
}

Co<long> remote_unlink(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path) {
  co_return co_await call(
      t.loop, [&] { return libssh2_sftp_unlink_ex(sftp, path.data(), static_cast<unsigned>(path.size())); });
}

}  // namespace vantorel::sessions::transfer
