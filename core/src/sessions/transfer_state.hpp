#pragma once
// What one transfer's walk and copies share, the remote calls they make
// without blocking the other channels, and the walks and copies themselves.
// Every job runs on the one thread of the loop, so none of it needs a lock.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sessions/transfer_listing.hpp"
#include "sessions/transfer_loop.hpp"
#include "sessions/transfer_pool.hpp"
#include "sessions/transfer_tuning.hpp"

namespace vantorel::sessions::transfer {

struct Transfer {
  Transfer(LIBSSH2_SESSION* s, int fd, bool up, const TransferTuning& tuning);

  const TransferTuning tuning;
  Loop loop;
  LIBSSH2_SESSION* session;
  bool upload;
  bool atomic = false;  // the server renames over a file in one step
  // Measured by the first request the server answers; unset until then.
  std::optional<Clock::duration> round_trip;
  // The owner the server gives the files this session creates, read once
  // from the first temporary file that needs it.
  std::optional<std::uint64_t> login_uid;
  bool login_uid_asked = false;
  WalkBudget walk;
  ChannelPool pool;

  // After a request sent at `asked`: the first one times the link.
  void timed(Clock::time_point asked) {
    if (!round_trip) round_trip = Clock::now() - asked;
  }
  std::size_t write_ahead() const {
    return round_trip && *round_trip >= tuning.long_link ? tuning.long_link_write_ahead : tuning.write_ahead;
  }

  // Error texts read at once after the failed call, before another job runs.
  std::string sftp_error(LIBSSH2_SFTP* sftp) const;
  std::string sftp_message(LIBSSH2_SFTP* sftp) const;
  // A call given up on a closed link leaves libssh2's "would block" behind.
  bool lost() const;
};

// Copy buffers are written before they are read: no zero fill.
class Buffer {
 public:
  explicit Buffer(std::size_t n) : data_(new char[n]), size_(n) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

Co<RemoteHandle> open_remote(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags, long mode,
                             int type = LIBSSH2_SFTP_OPENFILE);
Co<long> remote_stat(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, int how,
                     LIBSSH2_SFTP_ATTRIBUTES& attrs);
Co<long> remote_unlink(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path);

// The depth-first walks, on the first channel, following symbolic links:
// they hand every file they meet to the pool and answer their own failures
// through it.
Co<int> walk_upload(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& local, const std::string& remote);
Co<int> walk_download(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& remote, const std::string& local);

// The copies of one file, on any channel.
Co<CopyStatus> upload_file(Transfer& t, LIBSSH2_SFTP* sftp, const FileJob& job);
Co<CopyStatus> download_file(Transfer& t, LIBSSH2_SFTP* sftp, const FileJob& job);

}  // namespace vantorel::sessions::transfer
