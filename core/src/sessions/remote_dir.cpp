#include "sessions/remote_dir.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "sessions/ssh_handles.hpp"

namespace vantorel::sessions {

namespace {

// Why `name` cannot be a local path component; empty when it can.
std::string_view unsafe_because(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "the name refers to a directory itself";
  if (name.find('/') != std::string_view::npos) return "the name contains \"/\"";
  if (name.find('\0') != std::string_view::npos) return "the name contains a NUL byte";
  return {};
}

Status admit_name(const std::string& path, std::string_view name, EntryNames names, std::size_t kept,
                  const ListingLimits& limits) {
  if (names == EntryNames::plain)
    if (auto why = unsafe_because(name); !why.empty())
      return fail(fmt::format("Unsafe entry name {} in the listing of {}: {}", quoted_literal(name),
                              quoted_literal(path), why));
  if (kept >= limits.max_entries)
    return fail(fmt::format("Directory listing of {} exceeds {} entries", quoted_literal(path), limits.max_entries));
  return {};
}

Status add_bytes(const std::string& path, std::size_t cost, std::size_t& bytes, const ListingLimits& limits) {
  bytes += cost;
  if (bytes > limits.max_bytes)
    return fail(fmt::format("Directory listing of {} exceeds {} MiB of names and attributes", quoted_literal(path),
                            limits.max_bytes >> 20));
  return {};
}

}  // namespace

Status check_remote_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail(ssh_session_error_text(LIBSSH2_ERROR_INVAL, "path provided contains a 0 byte"));
  return {};
}

Status admit_entry(const std::string& path, std::string_view name, EntryNames names, std::size_t kept,
                   std::size_t& bytes, const ListingLimits& limits) {
  if (auto ok = admit_name(path, name, names, kept, limits); !ok) return ok;
  return add_bytes(path, name.size() + sizeof(LIBSSH2_SFTP_ATTRIBUTES), bytes, limits);
}

Status visit_remote_dir(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const std::string& path, EntryNames names,
                        const EntryVisitor& visit, const ListingLimits& limits) {
  if (auto ok = check_remote_path(path); !ok) return ok;
  libssh2::SftpHandlePtr dir(libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()),
                                                  LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENDIR));
  if (!dir) return fail(libssh2::sftp_error(s, sftp));

  // A too small buffer leaves the entry in place, so it can be read again
  // with a larger one. libssh2 never holds an SFTP packet above 256 KiB,
  // which bounds the growth.
  constexpr std::size_t kMaxName = std::size_t{1} << 20;
  std::vector<char> buf(256);
  std::size_t kept = 0;
  std::size_t bytes = 0;
  // libssh2 answers 0 both at the end and for an entry with an empty name;
  // only an entry overwrites the attributes, and never with all bits set.
  constexpr unsigned long kUntouched = ~0UL;
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    attrs.flags = kUntouched;
    int rc = libssh2_sftp_readdir_ex(dir.get(), buf.data(), buf.size(), nullptr, 0, &attrs);
    if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL && buf.size() < kMaxName) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && attrs.flags == kUntouched) break;
    if (rc < 0)
      return fail(rc == LIBSSH2_ERROR_SFTP_PROTOCOL ? libssh2::sftp_error(s, sftp) : libssh2::session_error(s, rc));
    std::string_view name(buf.data(), static_cast<std::size_t>(rc));
    if (name == "." || name == "..") continue;
    if (auto ok = admit_name(path, name, names, kept, limits); !ok) return ok;
    auto cost = visit(name, attrs);
    if (!cost) return fail(cost.error());
    ++kept;
    if (auto ok = add_bytes(path, *cost, bytes, limits); !ok) return ok;
  }
  return {};
}

Result<std::vector<RemoteDirEntry>> read_remote_dir(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const std::string& path,
                                                    EntryNames names, const ListingLimits& limits) {
  std::vector<RemoteDirEntry> out;
  auto keep = [&out](std::string_view name, const LIBSSH2_SFTP_ATTRIBUTES& attrs) -> Result<std::size_t> {
    out.push_back({std::string(name), attrs});
    return name.size() + sizeof(LIBSSH2_SFTP_ATTRIBUTES);
  };
  if (auto ok = visit_remote_dir(s, sftp, path, names, keep, limits); !ok) return fail(ok.error());
  return out;
}

Result<std::vector<std::string>> read_remote_names(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                                   const std::string& path) {
  auto listing = read_remote_dir(session, sftp, path, EntryNames::plain);
  if (!listing) return fail(listing.error());
  std::vector<std::string> names;
  names.reserve(listing->size());
  for (auto& e : *listing) names.push_back(std::move(e.name));
  return names;
}

}  // namespace vantorel::sessions
