#pragma once
// The SFTP channels of one transfer's connection and the files waiting for
// them. The first channel walks the tree and hands the files it meets out in
// the walk's order; more channels are opened one after another while more
// copies wait than channels are free, and the ones the server refuses are
// done without. The failure that comes first in the walk's order is the
// transfer's answer: what comes after it is not started, or stopped and
// rolled back.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "sessions/transfer_loop.hpp"
#include "sessions/transfer_parts.hpp"
#include "sessions/transfer_split.hpp"
#include "sessions/transfer_tuning.hpp"

namespace vantorel::sessions::transfer {

// A copy that a failure elsewhere ended, earlier in the walk or in another
// part of its file: rolled back where it wrote anything, and never an
// answer of its own.
struct Stopped {};

// How a copy ends: done, its own failure (the text the page may see), or
// Stopped.
using CopyStatus = std::expected<void, std::variant<std::string, Stopped>>;

inline std::unexpected<std::variant<std::string, Stopped>> stopped() {
  return std::unexpected<std::variant<std::string, Stopped>>(Stopped{});
}
inline bool is_stopped(const CopyStatus& s) { return !s && std::holds_alternative<Stopped>(s.error()); }
// The text of a copy's own failure.
inline const std::string& failure_text(const CopyStatus& s) { return std::get<std::string>(s.error()); }

// One file for a channel to copy, in the walk's order.
struct FileJob {
  std::uint64_t seq = 0;
  std::string from;
  std::string to;
  std::optional<std::uint64_t> size;  // downloads: what the server said
  bool new_parent = false;            // uploads: made by this transfer, so the target cannot exist
  std::shared_ptr<SplitFile> split;   // set: join the copy of this split file
};

// Copies that would start now if a channel were free: the files in the
// queue but the one the walk copies itself at its end while it still walks,
// and a writer for a split file that still has use for one (before any
// channel's set-up time is known, always). Takes the next sample of the
// split files' rates.
std::size_t waiting_copies(std::deque<FileJob>& queue, bool walk_done, std::optional<Clock::duration> setup,
                           Clock::time_point now);

class ChannelPool {
 public:
  using Copy = std::function<Co<CopyStatus>(LIBSSH2_SFTP*, const FileJob&)>;
  ChannelPool(Loop& loop, LIBSSH2_SESSION* session, const TransferTuning& tuning, Copy copy)
      : loop_(loop), session_(session), tuning_(tuning), copy_(std::move(copy)) {}

  // Hands a file to the channels. With a full queue the walk waits for room,
  // which keeps the other channels fed, or copies itself when it is alone.
  Co<int> hand_out(LIBSSH2_SFTP* sftp, FileJob job);
  // The walk's own failure (a directory it cannot make or list) comes after
  // every file it handed out before.
  void walk_failed(std::string text);
  // The walk is over: its channel takes jobs like the others until none is left.
  Co<int> walk_ended(LIBSSH2_SFTP* sftp);
  // The other writers of a split file join through the front of the queue.
  void add_writers(FileJob join);
  // Opens another channel while more copies wait than channels are free;
  // the next one once this one has taken a copy.
  void more_channels();

  bool stops(std::uint64_t seq) const { return failure_ && seq > failure_->first; }
  bool failed() const { return failure_.has_value(); }
  const std::string& failure() const { return failure_->second; }

 private:
  Co<bool> take_one(LIBSSH2_SFTP* sftp);
  Co<int> take_jobs(LIBSSH2_SFTP* sftp);
  Co<int> extra_channel();
  void fail_at(std::uint64_t seq, std::string text);

  Loop& loop_;
  LIBSSH2_SESSION* session_;
  const TransferTuning& tuning_;
  Copy copy_;
  std::deque<FileJob> queue_;
  bool walk_done_ = false;
  std::uint64_t next_seq_ = 0;
  int channels_ = 1;  // open or opening
  int opening_ = 0;
  int idle_ = 0;
  // How long the last extra channel took to set up. libssh2 sets up one
  // channel of a session at a time, so they are opened one after another.
  std::optional<Clock::duration> setup_time_;
  bool refused_ = false;
  std::optional<std::pair<std::uint64_t, std::string>> failure_;
};

}  // namespace vantorel::sessions::transfer
