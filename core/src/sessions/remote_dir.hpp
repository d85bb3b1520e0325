#pragma once
// Reading one remote directory's listing: the one place that turns a
// server's READDIR answers into names, for the listing shown to the page and
// for the download walk. A hostile server decides both the names and how many
// there are, so the listing is bounded and, where names become local paths,
// each name is checked.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vantorel::sessions {

struct RemoteDirEntry {
  std::string name;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
};

enum class EntryNames {
  as_listed,  // any name the server sends ("." and ".." still skipped)
  plain,      // each name must be one usable path component: not empty, no "/", no NUL
};

// Far above real directories (the largest hold a few hundred thousand
// entries), and what a hostile server can make one listing cost.
struct ListingLimits {
  std::size_t max_entries = 2'000'000;
  // What the reader keeps of the entries: names plus their attributes as
  // read from the server, or what a visitor says it keeps of each.
  std::size_t max_bytes = std::size_t{256} << 20;
};

// The check of one entry read from `path` (not "." or ".."), given how many
// entries are already kept; adds its size to `bytes`. The same bounds and
// texts as read_remote_dir, for readers that drive READDIR themselves.
Status admit_entry(const std::string& path, std::string_view name, EntryNames names, std::size_t kept,
                   std::size_t& bytes, const ListingLimits& limits);

// Takes one entry as it is read; answers the bytes it keeps of it (counted
// against ListingLimits::max_bytes) or the error that ends the listing.
using EntryVisitor = std::function<Result<std::size_t>(std::string_view name, const LIBSSH2_SFTP_ATTRIBUTES& attrs)>;

// Opens `path`, hands every entry to `visit` as it is read until the server
// reports the end, skipping "." and "..", and closes it again. Errors: the
// SSH error texts; a path with a NUL byte; "Directory listing of {path}
// exceeds {limit} entries" or "... exceeds {n} MiB of names and attributes";
// for EntryNames::plain, "Unsafe entry name {name} in the listing of {path}:
// {why}"; the visitor's own. Paths and names in these texts are quoted
// string literals.
Status visit_remote_dir(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& path, EntryNames names,
                        const EntryVisitor& visit, const ListingLimits& limits = {});

// The whole listing, with visit_remote_dir's errors; nothing of it is
// returned when one of them ends the reading.
Result<std::vector<RemoteDirEntry>> read_remote_dir(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                                    const std::string& path, EntryNames names,
                                                    const ListingLimits& limits = {});

// The names alone, checked as EntryNames::plain.
Result<std::vector<std::string>> read_remote_names(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                                   const std::string& path);

// "[Session(-34)] path provided contains a 0 byte" for a path libssh2 would
// otherwise send on with its NUL.
Status check_remote_path(std::string_view path);

}  // namespace vantorel::sessions
