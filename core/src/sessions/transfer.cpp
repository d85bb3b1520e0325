// Uploads and downloads: a fresh connection per transfer and a depth-first
// walk that follows symbolic links. The walk runs on the first SFTP channel
// and hands the files it meets to a few more channels of the same
// connection, so that several small files, or the parts of a large upload,
// are in flight at once: a single channel is bound by its round trips and
// by the server's channel window.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "sessions/manager.hpp"
#include "sessions/regular_file.hpp"
#include "sessions/remote_dir.hpp"
#include "sessions/ssh_handles.hpp"
#include "sessions/transfer_files.hpp"
#include "sessions/transfer_loop.hpp"

namespace vantorel::sessions {

namespace {

using transfer::call;
using transfer::call_ptr;
using transfer::Co;
using transfer::Loop;

// libssh2 splits SFTP data into 30,000-byte requests; a buffer of whole
// requests near 1 MiB keeps the pipeline full without a ragged last packet.
constexpr std::size_t kRequest = 30000;
constexpr std::size_t kCopyBuffer = 35 * kRequest;
// Upload bytes handed to libssh2 at once on one channel. OpenSSH's sshd
// grows its buffers a packet at a time, copying them whole at each step, so
// what waits there costs it CPU out of proportion: more than about 1 MB in
// flight per channel measured slower on loopback and on links of up to
// 40 ms, one channel or several. From 50 ms on, where a channel is bound by
// sshd's 2 MiB channel window, twice that measured faster.
constexpr std::size_t kWriteAhead = kCopyBuffer;
constexpr std::size_t kLongLinkWriteAhead = 2 * kCopyBuffer;
constexpr auto kLongLink = std::chrono::milliseconds(50);
// OpenSSH's sshd allows ten sessions per connection unless told otherwise.
// The commands' transfers have a connection of their own and may take them
// all; on a shared one the channels the server refuses are done without.
constexpr int kMaxChannels = 10;
// Files the walk may have handed out ahead of the copies.
constexpr std::size_t kQueueAhead = 2 * kMaxChannels;
// Uploads of at least two parts are written by several channels, as many as
// the round trip asks for: one more for every kRoundTripPerChannel it takes
// (at 20 ms, six measured faster than three or four). On a short link one
// channel is as fast, and sshd slows down when more data waits in its
// buffers than the link needs. Parts shrink from kPart towards kMinPart as
// the file runs out, so that the writers end together; each part costs its
// writer one round trip to drain.
constexpr std::uint64_t kPart = 280 * kRequest;
constexpr std::uint64_t kMinPart = 70 * kRequest;
constexpr auto kRoundTripPerChannel = std::chrono::milliseconds(3);
constexpr auto kSilenceLimit = std::chrono::seconds(30);
// What a copy answers when a failure earlier in the walk stopped it; never
// the transfer's answer.
constexpr const char* kStopped = "stopped";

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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string join(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string loop_error(const std::string& path) {
  return fmt::format("Directory loop: {} leads back to a directory that is already being copied", path);
}

// What an entry is, as far as the walks act on it. Attributes without
// permissions say nothing: such an entry is copied as a file.
enum class Kind : unsigned char { unknown, regular, directory, link, other };

Kind kind_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  if ((a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) == 0) return Kind::unknown;
  switch (a.permissions & LIBSSH2_SFTP_S_IFMT) {
    case LIBSSH2_SFTP_S_IFREG: return Kind::regular;
    case LIBSSH2_SFTP_S_IFDIR: return Kind::directory;
    case LIBSSH2_SFTP_S_IFLNK: return Kind::link;
    default: return Kind::other;
  }
}

// A walk holds the listing of every directory it is in at once, and the
// tree's owner (a hostile server, or a huge local tree) decides how many
// levels and entries there are. So what all open levels hold is bounded
// together, far above real trees, and each entry is kept small.
constexpr std::size_t kWalkBytes = std::size_t{256} << 20;
constexpr std::size_t kDownloadDepth = 1024;
// A local path reaches the system's length limit first (about 2,000 levels
// of one-letter names): uploads are bounded by what they hold.
constexpr std::size_t kUploadDepth = 4096;
// A level's own paths and frames, beside its listing.
constexpr std::size_t kLevelOverhead = 1024;

std::string too_deep(const std::string& path, std::size_t max_depth) {
  return fmt::format("Directory {} is nested more than {} levels deep", path, max_depth);
}

std::string too_much(const std::string& path) {
  return fmt::format("Directory listings open at {} exceed {} MiB of names", path, kWalkBytes >> 20);
}

// One directory's entries in the order listed: name, kind and size packed
// in blocks that never grow or move, so that what is counted is what is
// allocated and the names stay in place while the walk descends.
class Entries {
 public:
  struct Entry {
    std::string_view name;
    Kind kind = Kind::unknown;
    std::optional<std::uint64_t> size;
  };

  void add(std::string_view name, Kind kind, std::optional<std::uint64_t> size) {
    const std::size_t need = kHeader + name.size();
    if (blocks_.empty() || blocks_.back().used + need > blocks_.back().size) {
      const std::size_t n = std::max(kBlock, need);
      blocks_.push_back({std::unique_ptr<char[]>(new char[n]), n, 0});
      bytes_ += n;
    }
    Block& b = blocks_.back();
    char* p = b.data.get() + b.used;
    const auto len = static_cast<std::uint32_t>(name.size());
    const std::uint64_t sz = size.value_or(0);
    p[0] = static_cast<char>(kind);
    p[1] = size ? 1 : 0;
    std::memcpy(p + 2, &sz, sizeof sz);
    std::memcpy(p + 10, &len, sizeof len);
    std::memcpy(p + kHeader, name.data(), name.size());
    b.used += need;
  }
  std::size_t bytes() const { return bytes_; }

  // The entries one after the other; false past the last.
  bool next(Entry& e) {
    while (block_ < blocks_.size() && offset_ == blocks_[block_].used) {
      ++block_;
      offset_ = 0;
    }
    if (block_ == blocks_.size()) return false;
    const char* p = blocks_[block_].data.get() + offset_;
    std::uint64_t sz = 0;
    std::uint32_t len = 0;
    std::memcpy(&sz, p + 2, sizeof sz);
    std::memcpy(&len, p + 10, sizeof len);
    e.kind = static_cast<Kind>(p[0]);
    e.size = p[1] != 0 ? std::optional<std::uint64_t>(sz) : std::nullopt;
    e.name = std::string_view(p + kHeader, len);
    offset_ += kHeader + len;
    return true;
  }

 private:
  static constexpr std::size_t kHeader = 14;  // kind, whether a size is known, size, name length
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
    std::size_t used;
  };
  std::vector<Block> blocks_;
  std::size_t bytes_ = 0;
  std::size_t block_ = 0;  // read position
  std::size_t offset_ = 0;
};

// What a walk holds across the levels it is in, and how many there are.
struct WalkBudget {
  std::size_t max_depth = kDownloadDepth;
  std::size_t held = 0;
  std::size_t depth = 0;
};

// One open level of a walk: its listing, and its paths counted beside it.
class Level {
 public:
  Level(WalkBudget& budget, std::size_t own) : budget_(budget), own_(own + kLevelOverhead) {
    budget_.held += own_;
    ++budget_.depth;
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  ~Level() {
    budget_.held -= own_ + entries.bytes();
    --budget_.depth;
  }
  bool within_bounds() const { return budget_.held <= kWalkBytes; }
  // False once what the walk holds passes its bound.
  bool add(std::string_view name, Kind kind, std::optional<std::uint64_t> size) {
    const std::size_t before = entries.bytes();
    entries.add(name, kind, size);
    budget_.held += entries.bytes() - before;
    return within_bounds();
  }

  Entries entries;

 private:
  WalkBudget& budget_;
  std::size_t own_;
};

// A large upload written by several channels at once, each taking the next
// part; the last one out closes the copy and puts it in place. Channels may
// join before the first one has opened the file: they wait until it is ready.
struct Parts {
  using Clock = std::chrono::steady_clock;

  unique_fd source;
  std::uint64_t size = 0;
  std::uint64_t next = 0;  // first byte no channel has taken yet
  std::string path;        // what the channels open: the temporary file, or the target
  std::string temp;        // empty: written in place
  bool ready = false;      // path and temp are set
  int writers = 1;         // the channel that split it is the first
  int max_writers = 1;
  std::optional<std::string> error;
  // What the writers have copied, sampled about once a channel set-up, for
  // the rate they copy at.
  std::uint64_t acked = 0;
  std::uint64_t sampled = 0;
  Clock::time_point sampled_at = Clock::now();
  int sampled_writers = 1;

  // Whether another writer would still find work once its channel is set
  // up, which takes `setup`: more than the present writers copy meanwhile.
  bool wants_writer(Clock::duration setup) {
    if (writers >= max_writers || error || next >= size) return false;
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - sampled_at).count();
    const double per_writer = seconds > 0 ? static_cast<double>(acked - sampled) / seconds / sampled_writers : 0;
    if (now - sampled_at >= setup / 2) {
      sampled = acked;
      sampled_at = now;
      sampled_writers = writers;
    }
    const double meanwhile = per_writer * writers * std::chrono::duration<double>(setup).count();
    return static_cast<double>(size - next) > meanwhile + static_cast<double>(kMinPart);
  }

  // The next part, from `next`: a share of what is left, kMinPart at least,
  // and all of it when less than another kMinPart would remain.
  std::uint64_t take() {
    const std::uint64_t left = size - next;
    std::uint64_t len = std::clamp<std::uint64_t>(left / static_cast<std::uint64_t>(max_writers), kMinPart, kPart);
    if (left < len + kMinPart) len = left;
    next += len;
    return len;
  }
};

// One file for a channel to copy, in the walk's order.
struct FileJob {
  std::uint64_t seq = 0;
  std::string from;
  std::string to;
  std::optional<std::uint64_t> size;  // downloads: what the server said
  bool new_parent = false;            // uploads: made by this transfer, so the target cannot exist
  std::shared_ptr<Parts> parts;       // set: join this upload's parts
};

// The state one transfer's channels share. Every job runs on the one thread
// of the loop, so none of it needs a lock.
struct Transfer {
  Transfer(LIBSSH2_SESSION* s, int fd, bool up) : loop(s, fd, kSilenceLimit), session(s), upload(up) {
    walk.max_depth = up ? kUploadDepth : kDownloadDepth;
  }

  Loop loop;
  LIBSSH2_SESSION* session;
  bool upload;
  bool atomic = false;  // the server renames over a file in one step
  // Measured by the first request the server answers; unset until then.
  std::optional<std::chrono::steady_clock::duration> round_trip;
  // The owner the server gives the files this session creates, read once
  // from the first temporary file that needs it.
  std::optional<std::uint64_t> login_uid;
  bool login_uid_asked = false;
  WalkBudget walk;

  // After a request sent at `asked`: the first one times the link.
  void timed(std::chrono::steady_clock::time_point asked) {
    if (!round_trip) round_trip = std::chrono::steady_clock::now() - asked;
  }

  std::size_t write_ahead() const {
    return round_trip && *round_trip >= kLongLink ? kLongLinkWriteAhead : kWriteAhead;
  }
  // Channels a large upload is written by on a link of this round trip.
  static int writers_for(std::chrono::steady_clock::duration rtt) {
    return static_cast<int>(std::clamp<std::int64_t>(rtt / kRoundTripPerChannel, 1, kMaxChannels));
  }
  std::deque<FileJob> queue;
  bool walk_done = false;
  std::uint64_t next_seq = 0;
  int channels = 1;  // open or opening
  int opening = 0;
  int idle = 0;
  // How long the last extra channel took to set up. libssh2 sets up one
  // channel of a session at a time, so they are opened one after another.
  std::optional<std::chrono::steady_clock::duration> setup_time;
  bool channels_refused = false;
  // The failure that comes first in the walk's order is the answer; what
  // comes after it is not started, or stopped and rolled back.
  std::optional<std::pair<std::uint64_t, std::string>> failure;

  void fail_at(std::uint64_t seq, std::string text) {
    if (!failure || seq < failure->first) failure.emplace(seq, std::move(text));
    loop.moved();
  }
  bool stops(std::uint64_t seq) const { return failure && seq > failure->first; }

  // Error texts read at once after the failed call, before another job runs.
  std::string sftp_error(LIBSSH2_SFTP* sftp) const {
    if (loop.timed_out()) return ssh_session_error_text(LIBSSH2_ERROR_TIMEOUT, kTimedOut);
    if (lost()) return libssh2::session_error(session, LIBSSH2_ERROR_SOCKET_DISCONNECT);
    return libssh2::sftp_error(session, sftp);
  }
  std::string sftp_message(LIBSSH2_SFTP* sftp) const {
    if (loop.timed_out()) return kTimedOut;
    if (lost()) return libssh2::describe_error_code(LIBSSH2_ERROR_SOCKET_DISCONNECT);
    return libssh2::sftp_error_message(session, sftp);
  }
  // A call given up on a closed link leaves libssh2's "would block" behind.
  bool lost() const { return loop.dead() && libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN; }
  static constexpr const char* kTimedOut = "Timed out waiting on socket";
};

void more_channels(Transfer& t);

Co<LIBSSH2_SFTP_HANDLE*> open_remote(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags,
                                     long mode) {
  co_return co_await call_ptr(t.loop, [&] {
    return libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), flags, mode,
                                LIBSSH2_SFTP_OPENFILE);
  });
}

// Closing frees the handle whatever the server answers.
Co<long> close_remote(Transfer& t, LIBSSH2_SFTP_HANDLE* handle) {
  co_return co_await call(t.loop, [&] { return libssh2_sftp_close_handle(handle); });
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

// Streams [offset, offset + len) of the local file (to its end when len is
// unset) to the remote handle. libssh2 keeps writing ahead of the server's
// acknowledgements; the unacknowledged rest of the buffer is handed back
// unchanged on the next call, as its write-ahead requires, so the buffer
// holds twice the write-ahead and is compacted only when its tail runs out.
Co<Status> write_range(Transfer& t, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle, int fd, std::uint64_t offset,
                       std::optional<std::uint64_t> len, std::uint64_t seq, Parts* parts, std::uint64_t size_hint) {
  const std::size_t ahead = t.write_ahead();
  // Sized by what is expected; a file that grows still streams to its end.
  const std::uint64_t expected = len.value_or(size_hint);
  const std::size_t cap = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, kRequest, 2 * ahead));
  Buffer buf(cap);
  std::size_t head = 0;  // first byte not yet acknowledged
  std::size_t tail = 0;  // end of the bytes read from the local file
  std::uint64_t read_so_far = 0;
  bool eof = false;
  for (;;) {
    if (t.stops(seq) || (parts != nullptr && parts->error)) co_return fail(kStopped);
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
    if (head == tail) co_return Status{};
    const std::size_t chunk = std::min(tail - head, ahead);
    long n = co_await call(t.loop, [&] { return libssh2_sftp_write(handle, buf.data() + head, chunk); });
    if (n < 0) co_return fail(t.sftp_message(sftp));
    head += static_cast<std::size_t>(n);
    if (parts != nullptr) parts->acked += static_cast<std::uint64_t>(n);
  }
}

// Puts a finished upload in place, or removes it when the copy failed or a
// failure earlier in the walk stopped it.
Co<Status> finish_upload(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& temp, const std::string& target,
                         Status status, std::uint64_t seq) {
  if (temp.empty()) co_return status;
  if (status && t.stops(seq)) status = fail(kStopped);
  if (status) {
    long rc = co_await call(t.loop, [&] {
      return libssh2_sftp_posix_rename_ex(sftp, temp.data(), temp.size(), target.data(), target.size());
    });
    if (rc != 0) status = fail(t.sftp_error(sftp));
  }
  if (!status) (void)co_await remote_unlink(t, sftp, temp);
  co_return status;
}

// Joins a split upload: opens the shared file and writes parts until none is
// left; the last writer out puts the file in place.
Co<Status> write_parts(Transfer& t, LIBSSH2_SFTP* sftp, std::shared_ptr<Parts> p, LIBSSH2_SFTP_HANDLE* handle,
                       std::uint64_t seq, std::string target) {
  if (handle == nullptr) {
    ++p->writers;
    more_channels(t);  // for the writer after this one
  }
  Status status;
  while (!p->ready && !p->error && !t.stops(seq)) co_await t.loop.next_round();
  if (handle == nullptr && !p->error && !t.stops(seq) && p->next < p->size) {
    handle = co_await open_remote(t, sftp, p->path, LIBSSH2_FXF_WRITE, 0644);
    if (handle == nullptr) status = fail(t.sftp_error(sftp));
  }
  while (status && !p->error && !t.stops(seq) && p->next < p->size) {
    const std::uint64_t offset = p->next;
    // The last part runs to the end of the file, however it has grown.
    std::optional<std::uint64_t> len = p->take();
    if (p->next == p->size) len.reset();
    libssh2_sftp_seek64(handle, offset);
    status = co_await write_range(t, sftp, handle, p->source.get(), offset, len, seq, p.get(), p->size - offset);
  }
  if (!status && !p->error && status.error() != kStopped) p->error = status.error();
  if (handle != nullptr) (void)co_await close_remote(t, handle);
  if (--p->writers > 0) co_return Status{};
  Status result = p->error ? Status(fail(*p->error)) : Status{};
  co_return co_await finish_upload(t, sftp, p->temp, target, std::move(result), seq);
}

// Whether a replacement renamed over an existing target keeps what writing
// it in place keeps: a regular file whose owner may write it, and whose
// set-id bits no change of group clears. Its owner is looked at once the
// login user's is known.
bool may_replace(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  constexpr unsigned long kNeeds = LIBSSH2_SFTP_ATTR_PERMISSIONS | LIBSSH2_SFTP_ATTR_UIDGID;
  return (a.flags & kNeeds) == kNeeds && kind_of(a) == Kind::regular && (a.permissions & 0200) != 0 &&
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

// Uploads one file. Where the server can rename over a file, the contents go
// to a temporary file beside the target first, so a failed upload leaves the
// old file whole, if the target is absent or may_replace() and takes_over()
// allow it. Any other target (a link, another owner, no regular file, a
// directory that takes no new file, every target on a server without that
// rename) is written in place.
Co<Status> upload_file(Transfer& t, LIBSSH2_SFTP* sftp, const FileJob& job) {
  if (job.parts) co_return co_await write_parts(t, sftp, job.parts, nullptr, job.seq, job.to);

  off_t size = 0;
  auto source = open_source(job.from, &size);
  if (!source) co_return fail(source.error());
  const bool large = static_cast<std::uint64_t>(size) >= 2 * kPart;

  // With the round trip known, the other writers' channels open while this
  // one looks at the target and opens the file.
  std::shared_ptr<Parts> parts;
  // A link that asks for one writer keeps the file whole.
  auto split = [&] {
    if (!large || parts || !t.round_trip) return;
    const int writers = Transfer::writers_for(*t.round_trip);
    if (writers < 2) return;
    parts = std::make_shared<Parts>();
    parts->max_writers = writers;
    parts->source = std::move(*source);
    parts->size = static_cast<std::uint64_t>(size);
    // Free channels join through the front of the queue.
    FileJob join = job;
    join.parts = parts;
    t.queue.push_front(std::move(join));
    t.loop.moved();
    more_channels(t);
  };
  split();
  auto failed = [&](std::string text) {
    if (parts) {
      parts->error = text;
      --parts->writers;
      t.loop.moved();
    }
    return fail(std::move(text));
  };

  using Clock = std::chrono::steady_clock;
  LIBSSH2_SFTP_ATTRIBUTES target{};
  bool existing = false;
  if (t.atomic && !job.new_parent) {
    const auto asked = Clock::now();
    existing = co_await remote_stat(t, sftp, job.to, LIBSSH2_SFTP_LSTAT, target) == 0;
    t.timed(asked);
    split();
  }
  std::string temp;
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  if (t.atomic && (!existing || may_replace(target))) {
    temp = temp_name_beside(job.to);
    const long mode = existing ? static_cast<long>(target.permissions & 0777) : 0644;
    const auto asked = Clock::now();
    handle = co_await open_remote(t, sftp, temp, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode);
    t.timed(asked);
    if (handle == nullptr && !existing) co_return failed(t.sftp_error(sftp));
    if (handle != nullptr && existing && !co_await takes_over(t, handle, target)) {
      (void)co_await close_remote(t, handle);
      (void)co_await remote_unlink(t, sftp, temp);
      handle = nullptr;
    }
    if (handle == nullptr) temp.clear();
  }
  if (handle == nullptr) {
    const auto asked = Clock::now();
    handle = co_await open_remote(t, sftp, job.to, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
    t.timed(asked);
    if (handle == nullptr) co_return failed(t.sftp_error(sftp));
  }
  split();

  if (parts) {
    parts->path = temp.empty() ? job.to : temp;
    parts->temp = temp;
    parts->ready = true;
    t.loop.moved();
    co_return co_await write_parts(t, sftp, parts, handle, job.seq, job.to);
  }

  Status status = co_await write_range(t, sftp, handle, source->get(), 0, std::nullopt, job.seq, nullptr,
                                       static_cast<std::uint64_t>(size));
  (void)co_await close_remote(t, handle);
  co_return co_await finish_upload(t, sftp, temp, job.to, std::move(status), job.seq);
}

// Streams the remote file into a temporary file beside the local target,
// which takes its place once complete. libssh2 reads ahead four times the
// buffer size, so a small file gets a small buffer: a full one would send
// some 140 read requests for a file of a few bytes. The size is only a
// hint; the copy runs to the end of the file whatever it is.
Co<Status> download_file(Transfer& t, LIBSSH2_SFTP* sftp, const FileJob& job) {
  LIBSSH2_SFTP_HANDLE* handle = co_await open_remote(t, sftp, job.from, LIBSSH2_FXF_READ, 0644);
  if (handle == nullptr) co_return fail(t.sftp_error(sftp));
  Status status;
  auto target = LocalTarget::open(job.to);
  if (!target) status = fail(target.error());
  std::size_t size = kCopyBuffer;
  if (job.size) size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*job.size + 1, kRequest, kCopyBuffer));
  Buffer buf(status ? size : 0);
  while (status) {
    if (t.stops(job.seq)) {
      status = fail(kStopped);
      break;
    }
    long n = co_await call(t.loop, [&] { return libssh2_sftp_read(handle, buf.data(), buf.size()); });
    if (n < 0) status = fail(t.sftp_message(sftp));
    if (n <= 0) break;
    bool restart = false;
    status = target->write(std::string_view(buf.data(), static_cast<std::size_t>(n)), restart);
    // Written in place from now on: the whole file again.
    if (restart) libssh2_sftp_seek64(handle, 0);
  }
  (void)co_await close_remote(t, handle);
  if (status) status = target->commit();
  co_return status;
}

Co<Status> run_job(Transfer& t, LIBSSH2_SFTP* sftp, const FileJob& job) {
  if (t.upload) co_return co_await upload_file(t, sftp, job);
  co_return co_await download_file(t, sftp, job);
}

Co<int> extra_channel(Transfer& t);

// Copies that would start now if a channel were free: the files in the
// queue but the one the walk copies itself at its end, and a writer for a
// split upload that still has use for one.
std::size_t waiting_copies(Transfer& t) {
  std::size_t n = 0;
  for (FileJob& job : t.queue) {
    if (!job.parts)
      ++n;
    else if (!t.setup_time || job.parts->wants_writer(*t.setup_time))
      ++n;
  }
  if (!t.walk_done && n > 0) --n;
  return n;
}

// Opens another channel while more copies wait than channels are free; the
// next one once this one has taken a copy.
void more_channels(Transfer& t) {
  if (t.channels_refused || t.opening > 0 || t.channels >= kMaxChannels) return;
  if (waiting_copies(t) <= static_cast<std::size_t>(t.idle)) return;
  ++t.channels;
  ++t.opening;
  t.loop.spawn(extra_channel(t));
}

// Runs the first job of the queue this channel can take. A split upload
// stays in the queue until all of its parts are taken, and is passed over
// while it has all the writers it wants. False: nothing to take.
Co<bool> take_one(Transfer& t, LIBSSH2_SFTP* sftp) {
  auto it = t.queue.begin();
  for (; it != t.queue.end() && it->parts; ++it) {
    if (it->parts->next >= it->parts->size || it->parts->error) {
      t.queue.erase(it);
      co_return true;
    }
    if (it->parts->writers < it->parts->max_writers) break;
  }
  if (it == t.queue.end()) co_return false;
  FileJob job = *it;
  if (!job.parts) {
    t.queue.erase(it);
    more_channels(t);  // for the copy after this one
  }
  if (t.stops(job.seq)) co_return true;
  Status st = co_await run_job(t, sftp, job);
  if (!st && st.error() != kStopped) t.fail_at(job.seq, st.error());
  co_return true;
}

// Takes jobs off the queue until the walk has ended and the queue is empty.
Co<int> take_jobs(Transfer& t, LIBSSH2_SFTP* sftp) {
  for (;;) {
    const bool took = co_await take_one(t, sftp);
    if (took) continue;
    if (t.queue.empty() && (t.walk_done || t.failure)) co_return 0;
    ++t.idle;
    co_await t.loop.next_round();
    --t.idle;
  }
}

// A channel beyond the first, given up quietly when the server refuses it.
Co<int> extra_channel(Transfer& t) {
  const auto started = std::chrono::steady_clock::now();
  LIBSSH2_SFTP* sftp = co_await call_ptr(t.loop, [&] { return libssh2_sftp_init(t.session); });
  --t.opening;
  if (sftp == nullptr) {
    t.channels_refused = true;
    --t.channels;
    co_return 0;
  }
  t.setup_time = std::chrono::steady_clock::now() - started;
  (void)co_await take_jobs(t, sftp);
  (void)co_await call(t.loop, [&] { return libssh2_sftp_shutdown(sftp); });
  --t.channels;
  co_return 0;
}

// Hands a file to the channels. With a full queue the walk waits for room,
// which keeps the other channels fed, or copies itself when it is alone.
Co<int> hand_out(Transfer& t, LIBSSH2_SFTP* sftp, FileJob job) {
  job.seq = t.next_seq++;
  t.queue.push_back(std::move(job));
  t.loop.moved();
  more_channels(t);
  while (t.queue.size() >= kQueueAhead && !t.failure) {
    bool took = false;
    if (t.channels == 1) took = co_await take_one(t, sftp);
    if (!took) co_await t.loop.next_round();
  }
  co_return 0;
}

// The walk's own failure (a directory it cannot make or list) comes after
// every file it handed out before.
void walk_failed(Transfer& t, std::string text) { t.fail_at(t.next_seq++, std::move(text)); }

struct DirId {
  dev_t dev;
  ino_t ino;
};

Co<int> walk_up(Transfer& t, LIBSSH2_SFTP* sftp, std::string local, std::string remote, std::vector<DirId>& ancestors,
                bool new_parent) {
  struct stat st = {};
  if (!(::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    FileJob job;
    job.from = std::move(local);
    job.to = std::move(remote);
    job.new_parent = new_parent;
    co_return co_await hand_out(t, sftp, std::move(job));
  }
  for (const DirId& a : ancestors)
    if (a.dev == st.st_dev && a.ino == st.st_ino) {
      walk_failed(t, loop_error(local));
      co_return 0;
    }
  if (t.walk.depth >= t.walk.max_depth) {
    walk_failed(t, too_deep(local, t.walk.max_depth));
    co_return 0;
  }

  bool missing = new_parent;
  if (!missing) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const auto asked = std::chrono::steady_clock::now();
    missing = co_await remote_stat(t, sftp, remote, LIBSSH2_SFTP_STAT, attrs) != 0;
    t.timed(asked);
  }
  if (missing) {
    const auto asked = std::chrono::steady_clock::now();
    long rc = co_await call(t.loop, [&] {
      return libssh2_sftp_mkdir_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()), 0755);
    });
    t.timed(asked);
    if (rc != 0) {
      walk_failed(t, t.sftp_error(sftp));
      co_return 0;
    }
  }

  // The whole listing first, so that a level holds no descriptor while the
  // walk is below it.
  Level level(t.walk, local.size() + remote.size());
  {
    DirPtr dir(::opendir(local.c_str()));
    if (!dir) {
      walk_failed(t, last_os_error_text());
      co_return 0;
    }
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno == 0) break;
        walk_failed(t, last_os_error_text());
        co_return 0;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!level.add(name, Kind::unknown, std::nullopt)) {
        walk_failed(t, too_much(local));
        co_return 0;
      }
    }
  }
  ancestors.push_back({st.st_dev, st.st_ino});
  Entries::Entry e;
  while (!t.failure && level.entries.next(e))
    (void)co_await walk_up(t, sftp, join(local, std::string(e.name)), join(remote, std::string(e.name)), ancestors,
                           missing);
  ancestors.pop_back();
  co_return 0;
}

// The server's resolved form of a directory path, for loop detection; the
// path itself when the server cannot resolve it.
Co<std::string> remote_realpath(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path) {
  std::vector<char> out(4096 + 1);
  long n = co_await call(t.loop, [&] {
    return libssh2_sftp_symlink_ex(sftp, path.data(), static_cast<unsigned>(path.size()), out.data(),
                                   static_cast<unsigned>(out.size() - 1), LIBSSH2_SFTP_REALPATH);
  });
  if (n <= 0) co_return path;
  co_return std::string(out.data(), static_cast<std::size_t>(n));
}

// The whole listing of a remote directory into `level`, "." and ".." left
// out, bounded and with every name checked before it becomes a local path:
// the one place the download walk reads the server's names. The same rules
// and texts as read_remote_dir, with calls that do not block the other
// channels, and the walk's own bound on what all its levels hold.
Co<Status> list_remote_dir(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, Level& level) {
  if (auto ok = check_remote_path(path); !ok) co_return ok;
  LIBSSH2_SFTP_HANDLE* dir = co_await call_ptr(t.loop, [&] {
    return libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_FXF_READ, 0,
                                LIBSSH2_SFTP_OPENDIR);
  });
  if (dir == nullptr) co_return fail(t.sftp_error(sftp));
  const ListingLimits limits;
  // A too small buffer leaves the entry in place, to be read again with a
  // larger one; libssh2 holds no SFTP packet above 256 KiB.
  constexpr std::size_t kMaxName = std::size_t{1} << 20;
  // libssh2 answers 0 both at the end and for an entry with an empty name;
  // only an entry overwrites the attributes, and never with all bits set.
  constexpr unsigned long kUntouched = ~0UL;
  std::vector<char> buf(256);
  std::size_t kept = 0;
  std::size_t bytes = 0;
  Status status;
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    attrs.flags = kUntouched;
    long rc = co_await call(t.loop,
                            [&] { return libssh2_sftp_readdir_ex(dir, buf.data(), buf.size(), nullptr, 0, &attrs); });
    if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL && buf.size() < kMaxName) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && attrs.flags == kUntouched) break;
    if (rc < 0) {
      status = fail(rc == LIBSSH2_ERROR_SFTP_PROTOCOL ? t.sftp_error(sftp)
                                                      : libssh2::session_error(t.session, static_cast<int>(rc)));
      break;
    }
    std::string_view name(buf.data(), static_cast<std::size_t>(rc));
    if (name == "." || name == "..") continue;
    if (auto ok = admit_entry(path, name, EntryNames::plain, kept, bytes, limits); !ok) {
      status = ok;
      break;
    }
    ++kept;
    std::optional<std::uint64_t> size;
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) size = attrs.filesize;
    if (!level.add(name, kind_of(attrs), size)) {
      status = fail(too_much(path));
      break;
    }
  }
  (void)co_await close_remote(t, dir);
  co_return status;
}

// `listed`: the entry's kind and size from its directory's listing, which
// serve for anything but a link (links are followed with a stat). Only
// regular files are copied, and directories walked: a device or a FIFO
// would never end, or hold the server.
Co<int> walk_down(Transfer& t, LIBSSH2_SFTP* sftp, std::string remote, std::string local,
                  std::vector<std::string>& ancestors, const Entries::Entry* listed) {
  Kind kind = Kind::unknown;
  std::optional<std::uint64_t> size;
  if (listed != nullptr && listed->kind != Kind::link) {
    kind = listed->kind;
    size = listed->size;
  } else {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (co_await remote_stat(t, sftp, remote, LIBSSH2_SFTP_STAT, attrs) != 0) {
      walk_failed(t, t.sftp_error(sftp));
      co_return 0;
    }
    kind = kind_of(attrs);
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) size = attrs.filesize;
  }

  if (kind != Kind::directory && kind != Kind::regular && kind != Kind::unknown) {
    walk_failed(t, not_regular_text(remote));
    co_return 0;
  }
  if (kind != Kind::directory) {
    FileJob job;
    job.from = std::move(remote);
    job.to = std::move(local);
    job.size = size;
    co_return co_await hand_out(t, sftp, std::move(job));
  }

  if (t.walk.depth >= t.walk.max_depth) {
    walk_failed(t, too_deep(remote, t.walk.max_depth));
    co_return 0;
  }
  std::string resolved = co_await remote_realpath(t, sftp, remote);
  for (const std::string& a : ancestors)
    if (a == resolved) {
      walk_failed(t, loop_error(remote));
      co_return 0;
    }
  // An empty target names the working directory, which is there.
  if (auto r = local.empty() ? Status{} : create_dir_all(local, 0777); !r) {
    walk_failed(t, r.error());
    co_return 0;
  }
  Level level(t.walk, remote.size() + local.size() + resolved.size());
  // No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.
  Status listed_ok = fail(too_much(remote));
  if (level.within_bounds()) listed_ok = co_await list_remote_dir(t, sftp, remote, level);
  if (!listed_ok) {
    walk_failed(t, listed_ok.error());
    co_return 0;
  }
  ancestors.push_back(std::move(resolved));
  Entries::Entry e;
  while (!t.failure && level.entries.next(e)) {
    const std::string name(e.name);
    (void)co_await walk_down(t, sftp, join(remote, name), join(local, name), ancestors, &e);
  }
  ancestors.pop_back();
  co_return 0;
}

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
    std::vector<DirId> ancestors;
    (void)co_await walk_up(t, sftp, from, to, ancestors, false);
  } else {
    std::vector<std::string> ancestors;
    (void)co_await walk_down(t, sftp, from, to, ancestors, nullptr);
  }
  t.walk_done = true;
  t.loop.moved();
  co_return co_await take_jobs(t, sftp);
}

Status run_walk(LIBSSH2_SESSION* session, int fd, LIBSSH2_SFTP* sftp, bool upload, const std::string& from,
                const std::string& to) {
  Transfer t(session, fd, upload);
  t.loop.spawn(walk_and_copy(t, sftp, from, to));
  t.loop.run();
  if (t.failure) return fail(t.failure->second);
  return {};
}

// The blocking half of a transfer: its own connection and SFTP channels, the
// walk, and the event only after success.
Status run_transfer(const EventSinkPtr& app, const ConnectionInfo& info, const char* event, bool upload,
                    const std::string& from, const std::string& to) {
  auto connected = SessionManager::connect_sync(info.host, info.port, info.username, info.key_path, info.password);
  if (!connected) return fail(connected.error());
  libssh2::Connection connection = std::move(connected->connection);
  LIBSSH2_SESSION* session = connection.session();

  Status status;
  {
    libssh2::SftpPtr sftp(libssh2_sftp_init(session));
    if (!sftp) return fail(libssh2::session_error(session));
    status = run_walk(session, connection.fd(), sftp.get(), upload, from, to);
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

// Without the connection's socket the loop cannot wait on it and looks
// again every few milliseconds; transfers themselves go through run_walk.
Status SessionManager::upload_recursive(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& local_path,
                                        const std::string& remote_path) {
  return run_walk(session, -1, sftp, true, local_path, remote_path);
}

Status SessionManager::download_recursive(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                          const std::string& remote_path, const std::string& local_path) {
  return run_walk(session, -1, sftp, false, remote_path, local_path);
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
