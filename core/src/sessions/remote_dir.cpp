/*
 * Turns a server's READDIR answers into checked entries. DirReader::read() makes one call into a
 * buffer that doubles when the answer is too small, and step() sorts each answer into retry,
 * entry, end or error, refusing unsafe names and counts past the limit. keep() then charges what
 * the caller kept against the byte bound. visit_remote_dir drives this loop on a blocking session:
 * it opens the directory, hands each admitted entry to the visitor and charges the cost the
 * visitor returns.
 */
#include "sessions/remote_dir.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace vantorel::sessions {

namespace {

// A too small buffer leaves the entry in place, so it can be read again
// with a larger one. libssh2 never holds an SFTP packet above 256 KiB,
// which bounds the growth.
constexpr std::size_t kFirstBuffer = 256;
// Growth from 256 reaches this after 12 doublings; a further too-small answer at this size falls
// through to Step::error.
constexpr std::size_t kMaxName = std::size_t{1} << 20;
// libssh2 answers 0 both at the end and for an entry with an empty name;
// only an entry overwrites the attributes, and never with all bits set.
constexpr unsigned long kUntouched = ~0UL;

// Why `name` cannot be a local path component; empty when it can.
std::string_view unsafe_because(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "the name refers to a directory itself";
  if (name.find('/') != std::string_view::npos) return "the name contains \"/\"";
  if (name.find('\0') != std::string_view::npos) return "the name contains a NUL byte";
  return {};
}

}  // namespace

EntryKind kind_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  if ((a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) == 0) return EntryKind::unknown;
  switch (a.permissions & LIBSSH2_SFTP_S_IFMT) {
    case LIBSSH2_SFTP_S_IFREG: return EntryKind::regular;
    case LIBSSH2_SFTP_S_IFDIR: return EntryKind::directory;
    case LIBSSH2_SFTP_S_IFLNK: return EntryKind::link;
    default: return EntryKind::other;
  }
}

Status check_remote_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail(ssh_session_error_text(LIBSSH2_ERROR_INVAL, "path provided contains a 0 byte"));
  return {};
}

DirReader::DirReader(const std::string& path, EntryNames names, const ListingLimits& limits)
    : path_(path), names_(names), limits_(limits), buf_(kFirstBuffer) {}

long DirReader::read(LIBSSH2_SFTP_HANDLE* dir) {
  // Resetting the flags to the sentinel before each call is what lets step() tell the end of the
  // listing from an entry with an empty name, since both return 0.
  attrs_ = {};
  attrs_.flags = kUntouched;
  return libssh2_sftp_readdir_ex(dir, buf_.data(), buf_.size(), nullptr, 0, &attrs_);
}

DirReader::Step DirReader::step(long rc) {
  if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL && buf_.size() < kMaxName) {
    buf_.resize(buf_.size() * 2);
    return Step::again;
  }
  if (rc == 0 && attrs_.flags == kUntouched) return Step::end;
  if (rc < 0) return Step::error;
  name_ = std::string_view(buf_.data(), static_cast<std::size_t>(rc));
  // These are neither counted nor passed to the visitor.
  if (name_ == "." || name_ == "..") return Step::again;
  if (names_ == EntryNames::plain)
    if (auto why = unsafe_because(name_); !why.empty()) {
      error_ = fmt::format("Unsafe entry name {} in the listing of {}: {}", quoted_literal(name_),
                           quoted_literal(path_), why);
      return Step::error;
    }
  // kept_ grows only in keep(), so with max_entries = 2 the third admitted entry fails here before
  // the visitor sees it.
  if (kept_ >= limits_.max_entries) {
    error_ = fmt::format("Directory listing of {} exceeds {} entries", quoted_literal(path_), limits_.max_entries);
    return Step::error;
  }
  return Step::entry;
}

Status DirReader::keep(std::size_t cost) {
  ++kept_;
  bytes_ += cost;
  // The sum is checked after adding, and the message gives the limit in whole MiB: 256 << 20
  // shifted right by 20 prints 256.
  if (bytes_ > limits_.max_bytes)
    return fail(fmt::format("Directory listing of {} exceeds {} MiB of names and attributes", quoted_literal(path_),
                            limits_.max_bytes >> 20));
  return {};
}

Status visit_remote_dir(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const std::string& path, EntryNames names,
                        const EntryVisitor& visit, const ListingLimits& limits) {
  if (auto ok = check_remote_path(path); !ok) return ok;
  libssh2::SftpHandlePtr dir(libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()),
                                                  LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENDIR));
  if (!dir) return fail(libssh2::sftp_error(s, sftp));
  DirReader reader(path, names, limits);
  for (;;) {
    const long rc = reader.read(dir.get());
    switch (reader.step(rc)) {
      case DirReader::Step::again: continue;
      case DirReader::Step::end: return {};
      // failure() runs before any other call on the session, so the server's SFTP status is still
      // the one for this read.
      case DirReader::Step::error: return fail(reader.failure(rc, s, [&] { return libssh2::sftp_error(s, sftp); }));
      case DirReader::Step::entry: break;
    }
    auto cost = visit(reader.name(), reader.attrs());
    if (!cost) return fail(cost.error());
    if (auto ok = reader.keep(*cost); !ok) return ok;
  }
}

}  // namespace vantorel::sessions
