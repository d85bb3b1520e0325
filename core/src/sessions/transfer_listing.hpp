#pragma once
// What the walks hold while they are in a directory: its listing, packed,
// under one bound for every level open at once, and the one place the
// download walk reads the server's names.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sessions/remote_dir.hpp"
#include "sessions/transfer_loop.hpp"

namespace vantorel::sessions::transfer {

struct Transfer;

// A walk holds the listing of every directory it is in at once, and the
// tree's owner (a hostile server, or a huge local tree) decides how many
// levels and entries there are. So what all open levels hold is bounded
// together, far above real trees, and each entry is kept small.
constexpr std::size_t kWalkBytes = std::size_t{256} << 20;
constexpr std::size_t kDownloadDepth = 1024;
// A local path reaches the system's length limit first (about 2,000 levels
// of one-letter names): uploads are bounded by what they hold.
constexpr std::size_t kUploadDepth = 4096;

// "Directory {path} is nested more than {max_depth} levels deep"
std::string too_deep(const std::string& path, std::size_t max_depth);
// "Directory listings open at {path} exceed 256 MiB of names"
std::string too_much(const std::string& path);

// One directory's entries in the order listed: name, kind and size packed
// in blocks that never grow or move, so that what is counted is what is
// allocated and the names stay in place while the walk descends.
class Entries {
 public:
  struct Entry {
    std::string_view name;
    EntryKind kind = EntryKind::unknown;
    std::optional<std::uint64_t> size;
  };

  void add(std::string_view name, EntryKind kind, std::optional<std::uint64_t> size);
  std::size_t bytes() const { return bytes_; }
  // The entries one after the other; false past the last.
  bool next(Entry& e);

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
  bool add(std::string_view name, EntryKind kind, std::optional<std::uint64_t> size) {
    const std::size_t before = entries.bytes();
    entries.add(name, kind, size);
    budget_.held += entries.bytes() - before;
    return within_bounds();
  }

  Entries entries;

 private:
  // A level's own paths and frames, beside its listing.
  static constexpr std::size_t kLevelOverhead = 1024;
  WalkBudget& budget_;
  std::size_t own_;
};

// The whole listing of a remote directory into `level`, "." and ".." left
// out, bounded and with every name checked before it becomes a local path.
// DirReader's rules and texts, with calls that do not block the other
// channels, and the walk's own bound on what all its levels hold. An entry
// whose attributes say nothing of its kind is copied as a file.
Co<Status> list_remote_dir(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, Level& level);

}  // namespace vantorel::sessions::transfer
