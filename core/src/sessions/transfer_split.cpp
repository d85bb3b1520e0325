/*
 * Splits a large file between channels and runs one channel's share of it. split_file decides
 * whether to split and queues a join job carrying the shared SplitFile. give_up_split fails a
 * split before it is ready, so the waiting writers leave. take_parts runs one writer until Parts
 * stops handing out or an earlier failure stops this seq.
 */
#include "sessions/transfer_split.hpp"

#include "sessions/transfer_state.hpp"

namespace vantorel::sessions::transfer {

std::shared_ptr<SplitFile> split_file(Transfer& t, const FileJob& job, std::uint64_t size) {
  // No split while the round trip is unmeasured, since the number of writers rests on it.
  if (!splits(size, t.tuning) || !t.round_trip) return nullptr;
  const int writers = t.upload ? writers_for(*t.round_trip, t.tuning) : readers_for(*t.round_trip, t.tuning);
  // Fewer than two writers gain nothing, so the file is copied whole.
  if (writers < 2) return nullptr;
  auto split = std::make_shared<SplitFile>(
      Parts(size, writers, t.tuning, Clock::now(), t.upload ? Handout::parts : Handout::stretches));
  FileJob join = job;
  join.split = split;
  t.pool.add_writers(std::move(join));
  return split;
}

CopyStatus give_up_split(Transfer& t, SplitFile* split, std::string text) {
  if (split != nullptr) {
    split->parts.fail(text);
    split->parts.leave();
    t.loop.moved();
  }
  return fail(std::move(text));
}

Co<bool> take_parts(Transfer& t, LIBSSH2_SFTP* sftp, SplitFile& split, RemoteHandle handle, std::uint64_t seq,
                    unsigned long flags, const CopyPart& copy) {
  Parts& parts = split.parts;
  auto going = [&] { return parts.going() && !t.pool.stops(seq); };
  // Only the writer that split the file arrives with a handle; those from the queue open their own
  // once it is ready.
  const bool joined = !handle;
  if (joined) {
    parts.join();
    t.pool.more_channels();  // for the writer after this one
  }
  while (!split.ready && going()) co_await t.loop.next_round();
  CopyStatus status;
  if (joined && going()) {
    handle = co_await open_remote(t, sftp, split.remote, flags, 0644);
    if (!handle) status = fail(t.sftp_error(sftp));
  }
  while (status && going()) status = co_await copy(handle.get(), parts.take());
  // A Stopped writer leaves the split as it is; only its own failure halts the other writers.
  if (!status && !is_stopped(status)) parts.fail(failure_text(status));
  if (handle) (void)co_await handle.close();
  co_return parts.leave();
}

}  // namespace vantorel::sessions::transfer
