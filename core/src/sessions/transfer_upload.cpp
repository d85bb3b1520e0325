// The copy of one file to the server: whole on one channel, or split
// between several where the link asks for more than one writer.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "sessions/transfer_files.hpp"
#include "sessions/transfer_state.hpp"

namespace vantorel::sessions::transfer {

namespace {

// Streams [offset, offset + len) of the local file (to its end when len is
// unset) to the remote handle. libssh2 keeps writing ahead of the server's
// acknowledgements; the unacknowledged rest of the buffer is handed back
// unchanged on the next call, as its write-ahead requires, so the buffer
// holds twice the write-ahead and is compacted only when its tail runs out.
Co<CopyStatus> write_range(Transfer& t, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle, int fd, std::uint64_t offset,
                           std::optional<std::uint64_t> len, std::uint64_t seq, Parts* parts,
                           std::uint64_t size_hint) {
  const std::size_t ahead = t.write_ahead();
  // Sized by what is expected; a file that grows still streams to its end.
  const std::uint64_t expected = len.value_or(size_hint);
  const std::size_t cap =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, t.tuning.request, 2 * ahead));
  Buffer buf(cap);
  std::size_t head = 0;  // first byte not yet acknowledged
  std::size_t tail = 0;  // end of the bytes read from the local file
  std::uint64_t read_so_far = 0;
  bool eof = false;
  for (;;) {
    if (t.pool.stops(seq) || (parts != nullptr && parts->stopped())) co_return stopped();
    while (!eof && tail - head < ahead) {
      if (tail == buf.size()) {
        if (head == 0) break;  // a small buffer, full: send it first
        std::memmove(buf.data(), buf.data() + head, tail - head);
        tail -= head;
        head = 0;
      }
      std::size_t want = buf.size() - tail;
      if (len) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *len - read_so_far));
      if (want == 0) {
        eof = true;  // the range is read
        break;
      }
      ssize_t n = ::pread(fd, buf.data() + tail, want, static_cast<off_t>(offset + read_so_far));
      if (n < 0) {
        if (errno == EINTR) continue;
        co_return fail(last_os_error_text());
      }
      if (n == 0) {
        eof = true;
        break;
      }
      tail += static_cast<std::size_t>(n);
      read_so_far += static_cast<std::uint64_t>(n);
    }
    if (head == tail) co_return CopyStatus{};
    const std::size_t chunk = std::min(tail - head, ahead);
    long n = co_await call(t.loop, [&] { return libssh2_sftp_write(handle, buf.data() + head, chunk); });
    if (n < 0) co_return fail(t.sftp_message(sftp));
    head += static_cast<std::size_t>(n);
    if (parts != nullptr) parts->copied(static_cast<std::uint64_t>(n));
  }
}

// Puts a finished upload in place, or removes it when the copy failed or a
// failure earlier in the walk stopped it.
Co<CopyStatus> finish_upload(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& temp, const std::string& target,
                             CopyStatus status, std::uint64_t seq) {
  if (temp.empty()) co_return status;
  if (status && t.pool.stops(seq)) status = stopped();
  if (status) {
    long rc = co_await call(t.loop, [&] {
      return libssh2_sftp_posix_rename_ex(sftp, temp.data(), temp.size(), target.data(), target.size());
    });
    if (rc != 0) status = fail(t.sftp_error(sftp));
  }
  if (!status) (void)co_await remote_unlink(t, sftp, temp);
  co_return status;
}

// One writer of a split upload; the last one out puts the file in place.
// `handle`: the file as the writer that split it opened it; none for the
// writers that join.
Co<CopyStatus> write_parts(Transfer& t, LIBSSH2_SFTP* sftp, std::shared_ptr<SplitFile> split, RemoteHandle handle,
                           std::uint64_t seq, std::string target) {
  Parts& parts = split->parts;
  const CopyPart write_part = [&](LIBSSH2_SFTP_HANDLE* h, const Part& part) {
    // The last part runs to the end of the file, however it has grown.
    std::optional<std::uint64_t> len;
    if (!part.last) len = part.length;
    libssh2_sftp_seek64(h, part.offset);
    return write_range(t, sftp, h, split->source.get(), part.offset, len, seq, &parts, parts.size() - part.offset);
  };
  if (!co_await take_parts(t, sftp, *split, std::move(handle), seq, LIBSSH2_FXF_WRITE, write_part))
    co_return CopyStatus{};
  CopyStatus result;
  if (parts.failed()) result = fail(parts.error());
  co_return co_await finish_upload(t, sftp, split->temp, target, std::move(result), seq);
}

// Whether a replacement renamed over an existing target keeps what writing
// it in place keeps: a regular file whose owner may write it, and whose
// set-id bits no change of group clears. Its owner is looked at once the
// login user's is known.
bool may_replace(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  constexpr unsigned long kNeeds = LIBSSH2_SFTP_ATTR_PERMISSIONS | LIBSSH2_SFTP_ATTR_UIDGID;
  return (a.flags & kNeeds) == kNeeds && kind_of(a) == EntryKind::regular && (a.permissions & 0200) != 0 &&
         (a.permissions & 06000) == 0;
}

// Gives the temporary file the target's permission bits and group, where
// the target is the login user's (as the server reports the owner of a file
// this session made). False: write the target in place instead.
Co<bool> takes_over(Transfer& t, LIBSSH2_SFTP_HANDLE* temp, const LIBSSH2_SFTP_ATTRIBUTES& target) {
  if (!t.login_uid_asked) {
    LIBSSH2_SFTP_ATTRIBUTES own{};
    long rc = co_await call(t.loop, [&] { return libssh2_sftp_fstat_ex(temp, &own, LIBSSH2_SFTP_STAT); });
    if (!t.login_uid_asked && rc == 0 && (own.flags & LIBSSH2_SFTP_ATTR_UIDGID) != 0) t.login_uid = own.uid;
    t.login_uid_asked = true;
  }
  if (!t.login_uid || *t.login_uid != target.uid) co_return false;
  LIBSSH2_SFTP_ATTRIBUTES set{};
  set.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS | LIBSSH2_SFTP_ATTR_UIDGID;
  set.permissions = target.permissions & 07777;
  set.uid = target.uid;
  set.gid = target.gid;
  co_return co_await call(t.loop, [&] { return libssh2_sftp_fstat_ex(temp, &set, LIBSSH2_SFTP_SETSTAT); }) == 0;
}

}  // namespace

// Where the server can rename over a file, the contents go to a temporary
// file beside the target first, so a failed upload leaves the old file
// whole, if the target is absent or may_replace() and takes_over() allow
// it. Any other target (a link, another owner, no regular file, a directory
// that takes no new file, every target on a server without that rename) is
// written in place.
Co<CopyStatus> upload_file(Transfer& t, LIBSSH2_SFTP* sftp, const FileJob& job) {
  if (job.split) co_return co_await write_parts(t, sftp, job.split, RemoteHandle(), job.seq, job.to);

  off_t size = 0;
  auto source = open_source(job.from, &size);
  if (!source) co_return fail(source.error());
  const bool large = splits(static_cast<std::uint64_t>(size), t.tuning);

  // With the round trip known, the other writers' channels open while this
  // one looks at the target and opens the file.
  std::shared_ptr<SplitFile> split;
  auto share = [&] {
    if (!large || split) return;
    split = split_file(t, job, static_cast<std::uint64_t>(size));
    if (split) split->source = std::move(*source);
  };
  share();
  auto failed = [&](std::string text) { return give_up_split(t, split.get(), std::move(text)); };

  LIBSSH2_SFTP_ATTRIBUTES target{};
  bool existing = false;
  if (t.atomic && !job.new_parent) {
    const auto asked = Clock::now();
    existing = co_await remote_stat(t, sftp, job.to, LIBSSH2_SFTP_LSTAT, target) == 0;
    t.timed(asked);
    share();
  }
  std::string temp;
  RemoteHandle handle;
  if (t.atomic && (!existing || may_replace(target))) {
    temp = temp_name_beside(job.to);
    const long mode = existing ? static_cast<long>(target.permissions & 0777) : 0644;
    const auto asked = Clock::now();
    handle = co_await open_remote(t, sftp, temp, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode);
    t.timed(asked);
    if (!handle && !existing) co_return failed(t.sftp_error(sftp));
    if (handle && existing && !co_await takes_over(t, handle.get(), target)) {
      (void)co_await handle.close();
      (void)co_await remote_unlink(t, sftp, temp);
      handle = RemoteHandle();
    }
    if (!handle) temp.clear();
  }
  if (!handle) {
    const auto asked = Clock::now();
    handle = co_await open_remote(t, sftp, job.to, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
    t.timed(asked);
    if (!handle) co_return failed(t.sftp_error(sftp));
  }
  share();

  if (split) {
    split->remote = temp.empty() ? job.to : temp;
    split->temp = temp;
    split->ready = true;
    t.loop.moved();
    co_return co_await write_parts(t, sftp, split, std::move(handle), job.seq, job.to);
  }

  CopyStatus status = co_await write_range(t, sftp, handle.get(), source->get(), 0, std::nullopt, job.seq, nullptr,
                                           static_cast<std::uint64_t>(size));
  (void)co_await handle.close();
  co_return co_await finish_upload(t, sftp, temp, job.to, std::move(status), job.seq);
}

}  // namespace vantorel::sessions::transfer
