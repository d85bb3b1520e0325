#include "sessions/transfer_listing.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "sessions/remote_dir.hpp"
#include "sessions/ssh_handles.hpp"
#include "sessions/transfer_state.hpp"

namespace vantorel::sessions::transfer {

Kind kind_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  if ((a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) == 0) return Kind::unknown;
  switch (a.permissions & LIBSSH2_SFTP_S_IFMT) {
    case LIBSSH2_SFTP_S_IFREG: return Kind::regular;
    case LIBSSH2_SFTP_S_IFDIR: return Kind::directory;
    case LIBSSH2_SFTP_S_IFLNK: return Kind::link;
    default: return Kind::other;
  }
}

std::string too_deep(const std::string& path, std::size_t max_depth) {
  return fmt::format("Directory {} is nested more than {} levels deep", path, max_depth);
}

std::string too_much(const std::string& path) {
  return fmt::format("Directory listings open at {} exceed {} MiB of names", path, kWalkBytes >> 20);
}

void Entries::add(std::string_view name, Kind kind, std::optional<std::uint64_t> size) {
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

bool Entries::next(Entry& e) {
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

Co<Status> list_remote_dir(Transfer& t, LIBSSH2_SFTP* sftp, const std::string& path, Level& level) {
  if (auto ok = check_remote_path(path); !ok) co_return ok;
  RemoteHandle dir = co_await open_remote(t, sftp, path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENDIR);
  if (!dir) co_return fail(t.sftp_error(sftp));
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
    long rc = co_await call(
        t.loop, [&] { return libssh2_sftp_readdir_ex(dir.get(), buf.data(), buf.size(), nullptr, 0, &attrs); });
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
  (void)co_await dir.close();
  co_return status;
}

}  // namespace vantorel::sessions::transfer
