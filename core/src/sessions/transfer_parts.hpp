#pragma once
// How a large file is split between the channels that copy it at once, and
// how many channels a link asks for. Policy alone: no I/O, and the clock is
// handed in, so that it answers the same for the same question.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sessions/transfer_tuning.hpp"

namespace vantorel::sessions::transfer {

using Clock = std::chrono::steady_clock;

// Whether a file is worth splitting at all: it holds two whole parts.
bool splits(std::uint64_t size, const TransferTuning& tuning);

// Channels a split file is copied by on a link of this round trip: one more
// for every round_trip_per_writer it takes, max_channels at most. One keeps
// the file whole.
int writers_for(Clock::duration round_trip, const TransferTuning& tuning);
// The same for a download, by round_trip_per_reader.
int readers_for(Clock::duration round_trip, const TransferTuning& tuning);

// How a split file is handed out to its writers.
enum class Handout {
  // Parts one after another, each a share of what is left (uploads).
  parts,
  // One stretch per writer, copied in order: the first writer starts with
  // the whole file, and a writer that joins, or is done with its stretch,
  // takes the second half of what the writer with the most left has not
  // asked the server for yet (downloads: their read-ahead would start from
  // nothing again at every part, a round trip each time).
  stretches,
};

// `length` bytes from `offset`, whichever way they are copied. The last part
// runs on to the end of the file, however far it has grown meanwhile. A
// stretch's end and whether it is the last can change while it is copied:
// see Parts::stretch().
struct Part {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool last = false;
  std::size_t stretch = 0;
};

// What the writer of a stretch has before it.
struct Stretch {
  std::uint64_t at = 0;     // the next byte it copies
  std::uint64_t end = 0;    // moves down when another writer takes the rest, never below asked
  std::uint64_t asked = 0;  // how far it has asked the server for
  bool last = false;        // it runs on to the end of the file
};

// One file of `size` bytes copied by up to `max_writers` channels, handed
// out as `handout` says; the channel that split it is the first writer. The
// first failure of any writer stops the others, and the last writer out
// finishes the copy.
class Parts {
 public:
  Parts(std::uint64_t size, int max_writers, const TransferTuning& tuning, Clock::time_point now = Clock::now(),
        Handout handout = Handout::parts);

  // The next part. Parts: a share of what is left, min_part at least and
  // part at most, and all of it when less than another min_part would
  // remain. Stretches: the whole file for the first writer, then half of the
  // largest stretch not yet asked for, while each half keeps min_part.
  Part take();
  // From now on no writer joins, and the next part taken is all that is
  // left: one writer copies the rest in order.
  void one_writer() { whole_ = true; }
  bool all_taken() const;
  std::uint64_t size() const { return size_; }

  // Stretches: where the writer of stretch `i` is and how far it has asked
  // for; the writer reads its end and whether it is the last from here.
  const Stretch& stretch(std::size_t i) const { return stretches_[i]; }
  void reading(std::size_t i, std::uint64_t at, std::uint64_t asked);
  // The file was found to end at `at`: nothing past it is handed out.
  void cut(std::uint64_t at);

  // Whether another channel may join as a writer now.
  bool has_room() const { return !whole_ && writers_ < max_writers_; }
  void join() { ++writers_; }
  // True for the last writer out.
  bool leave() { return --writers_ == 0; }
  int writers() const { return writers_; }

  // The first failure is kept; later ones are its consequences.
  void fail(std::string text);
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  // The writers stop where they are, without a failure: the last one out
  // copies the file again on its own.
  void halt() { halted_ = true; }
  bool halted() const { return halted_; }
  // Failed or halted: the writers stop where they are.
  bool stopped() const { return failed() || halted_; }
  // Whether the writers go on taking parts.
  bool going() const { return !stopped() && !all_taken(); }

  // Bytes the writers have copied, for the rate they copy at.
  void copied(std::uint64_t bytes) { copied_ += bytes; }
  // Whether another writer would still find work once its channel is set
  // up, which takes `setup`: more than the present writers copy meanwhile at
  // the rate of the last sample, and another min_part. No side effects.
  bool wants_writer(Clock::duration setup, Clock::time_point now) const;
  // Starts a new sample of that rate once the last one is half a set-up old.
  void resample(Clock::duration setup, Clock::time_point now);

 private:
  // No writer would be taken on, whatever the rate.
  bool closed() const { return !has_room() || !going(); }
  // Bytes no writer has taken, or asked the server for, yet.
  std::uint64_t untaken() const;
  // The stretch with the most not yet asked for, and how much that is.
  std::pair<std::size_t, std::uint64_t> largest_unasked() const;
  Part take_stretch();

  std::uint64_t size_;
  Handout handout_;
  std::uint64_t next_ = 0;  // parts: first byte no writer has taken yet
  std::vector<Stretch> stretches_;
  std::uint64_t part_;
  std::uint64_t min_part_;
  int max_writers_;
  int writers_ = 1;
  std::optional<std::string> error_;
  bool halted_ = false;
  bool whole_ = false;
  std::uint64_t copied_ = 0;
  std::uint64_t sampled_ = 0;
  Clock::time_point sampled_at_;
  int sampled_writers_ = 1;
};

}  // namespace vantorel::sessions::transfer
