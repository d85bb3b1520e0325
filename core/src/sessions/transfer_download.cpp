// The copy of one file from the server: whole on one channel, or in
// stretches by several where one channel's read-ahead does not cover the
// link.
#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "sessions/transfer_files.hpp"
#include "sessions/transfer_state.hpp"

namespace vantorel::sessions::transfer {

namespace {

// How a read ended, besides its status.
struct ReadEnd {
  bool out_of_room = false;          // the temporary file is full: write again in place
  std::optional<std::uint64_t> eof;  // the file ended here, before the stretch did
};

// Copies the remote file from `offset` into the target at the same offsets:
// to its end, or, for a stretch of a split file, to the stretch's end, which
// can move down meanwhile (the last stretch runs on to the end of the file).
// libssh2 asks the server for four times as much ahead as it is asked for;
// within a stretch that is kept inside it, and the stretch says how far, so
// that no other reader takes what this one has asked for.
Co<CopyStatus> read_from(Transfer& t, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle, LocalTarget& target,
                         std::uint64_t offset, Buffer& buf, std::uint64_t seq, Parts* parts, std::size_t stretch,
                         ReadEnd& end) {
  libssh2_sftp_seek64(handle, offset);
  std::uint64_t at = offset;
  for (;;) {
    if (t.pool.stops(seq) || (parts != nullptr && parts->stopped())) co_return stopped();
    std::size_t ask = buf.size();
    if (parts != nullptr) {
      const Stretch s = parts->stretch(stretch);
      if (!s.last) {
        if (at >= s.end) co_return CopyStatus{};
        ask = static_cast<std::size_t>(std::clamp<std::uint64_t>((s.end - at) / 4, 1, buf.size()));
      }
      parts->reading(stretch, at, at + 4 * std::uint64_t{ask} + t.tuning.request);
    }
    long n = co_await call(t.loop, [&] { return libssh2_sftp_read(handle, buf.data(), ask); });
    if (n < 0) co_return fail(t.sftp_message(sftp));
    if (n == 0) {
      if (parts != nullptr && at < parts->stretch(stretch).end) end.eof = at;
      co_return CopyStatus{};
    }
    if (auto written =
            target.write_at(std::string_view(buf.data(), static_cast<std::size_t>(n)), at, end.out_of_room);
        !written)
      co_return fail(written.error());
    if (end.out_of_room) co_return CopyStatus{};
    at += static_cast<std::uint64_t>(n);
    if (parts != nullptr) {
      parts->reading(stretch, at, at);
      parts->copied(static_cast<std::uint64_t>(n));
    }
  }
}

// libssh2 reads ahead four times the buffer size, so a small file gets a
// small buffer: a full one would send a hundred read requests or more for a
// file of a few bytes. The size is only a hint; copies run to the end of the
// file.
std::size_t buffer_for(const Transfer& t, std::optional<std::uint64_t> size) {
  if (!size) return t.read_buffer();
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*size + 1, t.tuning.request, t.read_buffer()));
}

// The whole file on one channel. A temporary file that runs out of room is
// dropped and the target written in place, from the start again.
Co<CopyStatus> copy_whole(Transfer& t, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle, LocalTarget& target,
                          std::optional<std::uint64_t> size, std::uint64_t seq) {
  Buffer buf(buffer_for(t, size));
  for (;;) {
    ReadEnd end;
    CopyStatus status = co_await read_from(t, sftp, handle, target, 0, buf, seq, nullptr, 0, end);
    if (!status || !end.out_of_room) co_return status;
    if (auto in_place = target.write_in_place(); !in_place) co_return fail(in_place.error());
  }
}

// Puts a finished split download in place. A temporary file that ran out of
// room is dropped and the whole file read again, in place, on this channel.
Co<CopyStatus> finish_parts(Transfer& t, LIBSSH2_SFTP* sftp, SplitFile& split, std::uint64_t seq) {
  CopyStatus status;
  if (split.parts.failed()) {
    status = fail(split.parts.error());
  } else if (t.pool.stops(seq)) {
    status = stopped();
  } else if (split.parts.halted()) {
    if (auto in_place = split.target->write_in_place(); !in_place) status = fail(in_place.error());
    RemoteHandle handle;
    if (status) handle = co_await open_remote(t, sftp, split.remote, LIBSSH2_FXF_READ, 0644);
    if (status && !handle) status = fail(t.sftp_error(sftp));
    if (status) status = co_await copy_whole(t, sftp, handle.get(), *split.target, split.parts.size(), seq);
    (void)co_await handle.close();
  } else if (split.ended_at) {
    status = split.target->truncate(*split.ended_at);
  }
  if (status) status = split.target->commit();
  split.target.reset();  // a temporary file not put in place goes now
  co_return status;
}

// One reader of a split download. `handle`: the file as the reader that
// split it opened it; none for the readers that join.
Co<CopyStatus> read_parts(Transfer& t, LIBSSH2_SFTP* sftp, std::shared_ptr<SplitFile> split, RemoteHandle handle,
                          std::uint64_t seq) {
  std::optional<Buffer> buf;
  const CopyPart read_stretch = [&](LIBSSH2_SFTP_HANDLE* h, const Part& part) -> Co<CopyStatus> {
    if (!buf) buf.emplace(t.read_buffer());
    ReadEnd end;
    CopyStatus status =
        co_await read_from(t, sftp, h, *split->target, part.offset, *buf, seq, &split->parts, part.stretch, end);
    if (end.out_of_room) {
      split->parts.halt();
      t.loop.moved();
    }
    if (end.eof) {
      // Nothing past the end is handed out; what was copied past it goes.
      split->ended_at = std::min(*end.eof, split->ended_at.value_or(*end.eof));
      split->parts.cut(*end.eof);
    }
    co_return status;
  };
  if (!co_await take_parts(t, sftp, *split, std::move(handle), seq, LIBSSH2_FXF_READ, read_stretch))
    co_return CopyStatus{};
  co_return co_await finish_parts(t, sftp, *split, seq);
}

}  // namespace

// Streams the remote file into a temporary file beside the local target,
// which takes its place once complete (LocalTarget). A large file on a link
// that asks for several readers is read by several channels, each copying a
// stretch of it to the same offsets; written in place, it is read by one
// channel, so that a failed copy leaves what came first, as it would
// otherwise.
Co<CopyStatus> download_file(Transfer& t, LIBSSH2_SFTP* sftp, const FileJob& job) {
  if (job.split) co_return co_await read_parts(t, sftp, job.split, RemoteHandle(), job.seq);

  std::shared_ptr<SplitFile> split;
  if (job.size) split = split_file(t, job, *job.size);
  auto failed = [&](std::string text) { return give_up_split(t, split.get(), std::move(text)); };

  const auto asked = Clock::now();
  RemoteHandle handle = co_await open_remote(t, sftp, job.from, LIBSSH2_FXF_READ, 0644);
  t.timed(asked);
  if (!handle) co_return failed(t.sftp_error(sftp));
  auto target = LocalTarget::open(job.to);
  if (!target) {
    (void)co_await handle.close();
    co_return failed(target.error());
  }

  if (split) {
    split->remote = job.from;
    if (!target->replaces()) split->parts.one_writer();
    split->target.emplace(std::move(*target));
    split->ready = true;
    t.loop.moved();
    co_return co_await read_parts(t, sftp, split, std::move(handle), job.seq);
  }

  CopyStatus status = co_await copy_whole(t, sftp, handle.get(), *target, job.size, job.seq);
  (void)co_await handle.close();
  if (status) status = target->commit();
  co_return status;
}

}  // namespace vantorel::sessions::transfer
