#pragma once
// What one transfer's walk and copies share, the remote calls they make
// without blocking the other channels, and the walks and copies themselves.
// Every job runs on the one thread of the loop, so none of it needs a lock.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sessions/transfer_listing.hpp"
#include "sessions/transfer_loop.hpp"
#include "sessions/transfer_pool.hpp"
#include "sessions/transfer_split.hpp"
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
  // A download's read buffer on this link (TransferTuning::read_rate).
  std::size_t read_buffer() const;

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

// The split of `job`'s file of `size` bytes between channels, where it holds
// two parts and the link asks for more than one writer; none: copied whole.
// The other writers are queued at once, so that their channels open while
// this one opens the file; they wait until the caller sets `ready`.
std::shared_ptr<SplitFile> split_file(Transfer& t, const FileJob& job, std::uint64_t size);

// The failure of the writer that split a file, before it set it ready: the
// others leave without copying.
CopyStatus give_up_split(Transfer& t, SplitFile* split, std::string text);

// Copies one part of a split file through a handle of this channel.
using CopyPart = std::function<Co<CopyStatus>(LIBSSH2_SFTP_HANDLE* handle, const Part& part)>;

// One writer of a split file on this channel: joins it (the writer that
// split it brings the handle it opened), waits until it is ready, opens
// `split.remote` with `flags` and copies parts until none is left, a writer
// failed or the split halted, then closes its handle. A failure of its own
// fails the split. True for the last writer out, which finishes the file.
Co<bool> take_parts(Transfer& t, LIBSSH2_SFTP* sftp, SplitFile& split, RemoteHandle handle, std::uint64_t seq,
                    unsigned long flags, const CopyPart& copy);

}  // namespace vantorel::sessions::transfer
