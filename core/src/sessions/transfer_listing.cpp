/*
 * Error texts for a directory walk, a packed store of listed entries, and the listing of one
 * remote directory into a Level. list_remote_dir reads entries with DirReader, charges each read
 * to the reader's budget, and stops at the first error, an exhausted budget or a refused add.
 */
#include "sessions/transfer_listing.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "sessions/remote_dir.hpp"
#include "sessions/ssh_handles.hpp"
#include "sessions/transfer_state.hpp"

namespace vantorel::sessions::transfer {

std::string too_deep(const std::string& path, std::size_t max_depth) {
  return fmt::format("Directory {} is nested more than {} levels deep", path, max_depth);
}

std::string too_much(const std::string& path) {
  // Shifting right by 20 gives whole MiB, rounded down.
  return fmt::format("Directory listings open at {} exceed {} MiB of names", path, kWalkBytes >> 20);
}

void Entries::add(std::string_view name, EntryKind kind, std::optional<std::uint64_t> size) {
  const std::size_t need = kHeader + name.size();
  // A record that does not fit starts a new block, and the old block's unused tail stays empty. A
  // name longer than one block gets a block of its own size. bytes_ counts the bytes allocated,
  // not the bytes used.
  if (blocks_.empty() || blocks_.back().used + need > blocks_.back().size) {
    const std::size_t n = std::max(kBlock, need);
    blocks_.push_back({std::unique_ptr<char[]>(new char[n]), n, 0});
    bytes_ += n;
  }
  Block& b = blocks_.back();
  char* p = b.data.get() + b.used;
  const auto len = static_cast<std::uint32_t>(name.size());
  const std::uint64_t sz = size.value_or(0);
  // Each record is a header followed by the name: the kind, a flag saying whether a size is known,
  // the size in 8 bytes at offset 2, and the name length in 4 bytes at offset 10.
  p[0] = static_cast<char>(kind);
  p[1] = size ? 1 : 0;
  std::memcpy(p + 2, &sz, sizeof sz);
  std::memcpy(p + 10, &len, sizeof len);
  std::memcpy(p + kHeader, name.data(), name.size());
  b.used += need;
}

bool Entries::next(Entry& e) {
  // Steps past used-up blocks. The cursor only moves forward, so entries come back once, in the
  // order they were added.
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
  e.kind = static_cast<EntryKind>(p[0]);
  // The flag is what tells an unknown size from a size of zero.
  e.size = p[1] != 0 ? std::optional<std::uint64_t>(sz) : std::nullopt;
  e.name = std::string_view(p + kHeader, len);
  offset_ += kHeader + len;
  return true;
}

Co<Status> list_remote_dir(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, Level& level) {
  if (auto ok = check_remote_path(path); !ok) co_return ok;
  RemoteHandle dir = co_await open_remote(t, sftp, path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENDIR);
  if (!dir) co_return fail(t.sftp_error(sftp));
  DirReader reader(path, EntryNames::plain);
  Status status;
  for (;;) {
    const long rc = co_await call(t.loop, [&] { return reader.read(dir.get()); });
    const DirReader::Step step = reader.step(rc);
    if (step == DirReader::Step::again) continue;
    if (step == DirReader::Step::end) break;
    if (step == DirReader::Step::error) {
      // The SFTP error text is only built if DirReader asks for it.
      status = fail(reader.failure(rc, t.session, [&] { return t.sftp_error(sftp); }));
      break;
    }
    status = reader.keep(reader.read_cost());
    if (!status) break;
    const LIBSSH2_SFTP_ATTRIBUTES& attrs = reader.attrs();
    std::optional<std::uint64_t> size;
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) size = attrs.filesize;
    if (!level.add(reader.name(), kind_of(attrs), size)) {
      status = fail(too_much(path));
      break;
    }
  }
  (void)co_await dir.close();
  co_return status;
}

}  // namespace vantorel::sessions::transfer
