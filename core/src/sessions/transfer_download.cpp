// The copy of one file from the server.
#include <algorithm>
#include <string_view>

#include "sessions/transfer_files.hpp"
#include "sessions/transfer_state.hpp"

namespace vantorel::sessions::transfer {

// Streams the remote file into a temporary file beside the local target,
// which takes its place once complete. libssh2 reads ahead four times the
// buffer size, so a small file gets a small buffer: a full one would send
// some 140 read requests for a file of a few bytes. The size is only a
// hint; the copy runs to the end of the file whatever it is.
Co<CopyStatus> download_file(Transfer& t, LIBSSH2_SFTP* sftp, const FileJob& job) {
  RemoteHandle handle = co_await open_remote(t, sftp, job.from, LIBSSH2_FXF_READ, 0644);
  if (!handle) co_return fail(t.sftp_error(sftp));
  CopyStatus status;
  auto target = LocalTarget::open(job.to);
  if (!target) status = fail(target.error());
  std::size_t size = t.tuning.copy_buffer;
  if (job.size)
    size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*job.size + 1, t.tuning.request, t.tuning.copy_buffer));
  Buffer buf(status ? size : 0);
  while (status) {
    if (t.pool.stops(job.seq)) {
      status = stopped();
      break;
    }
    long n = co_await call(t.loop, [&] { return libssh2_sftp_read(handle.get(), buf.data(), buf.size()); });
    if (n < 0) status = fail(t.sftp_message(sftp));
    if (n <= 0) break;
    bool restart = false;
    status = target->write(std::string_view(buf.data(), static_cast<std::size_t>(n)), restart);
    // Written in place from now on: the whole file again.
    if (restart) libssh2_sftp_seek64(handle.get(), 0);
  }
  (void)co_await handle.close();
  if (status) status = target->commit();
  co_return status;
}

}  // namespace vantorel::sessions::transfer
