#pragma once
// Reading one remote directory's listing: the one place that turns a
// server's READDIR answers into entries, for the listing shown to the page
// and for the download walk. A hostile server decides both the names and how
// many there are, so the listing is bounded and, where names become local
// paths, each name is checked.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sessions/ssh_handles.hpp"

namespace vantorel::sessions {

// What an entry is, read from its attributes' file-type bits. Attributes
// without permissions say nothing.
enum class EntryKind : unsigned char { unknown, regular, directory, link, other };

EntryKind kind_of(const LIBSSH2_SFTP_ATTRIBUTES& a);

enum class EntryNames {
  as_listed,  // any name the server sends ("." and ".." still skipped)
  plain,      // each name must be one usable path component: not empty, no "/", no NUL
};

// Far above real directories (the largest hold a few hundred thousand
// entries), and what a hostile server can make one listing cost.
struct ListingLimits {
  std::size_t max_entries = 2'000'000;
  // What the reader keeps of the entries, as its caller counts them.
  std::size_t max_bytes = std::size_t{256} << 20;
};

// The READDIR loop of one open directory handle, for a blocking reader and
// for one that repeats calls that would block: read() makes one call,
// step() says what its answer means. Errors: the SSH error texts (through
// failure()); "Directory listing of {path} exceeds {limit} entries" or
// "... exceeds {n} MiB of names and attributes"; for EntryNames::plain,
// "Unsafe entry name {name} in the listing of {path}: {why}". Paths and names
// in these texts are quoted string literals.
class DirReader {
 public:
  enum class Step {
    again,  // read again: the name needs a larger buffer, or it was "." or ".."
    entry,  // name() and attrs() hold an admitted entry
    end,    // the server has no more entries
    error,  // failure() is the listing's error
  };

  DirReader(const std::string& path, EntryNames names, const ListingLimits& limits = {});

  // One libssh2_sftp_readdir_ex call into the reader's buffer; its answer
  // (LIBSSH2_ERROR_EAGAIN on a session that does not block) goes to step().
  long read(LIBSSH2_SFTP_HANDLE* dir);
  Step step(long rc);

  std::string_view name() const { return name_; }
  const LIBSSH2_SFTP_ATTRIBUTES& attrs() const { return attrs_; }
  // Counts the entry just read as kept at `cost` bytes; fails past the bound.
  Status keep(std::size_t cost);
  // The cost of an entry kept as it was read: its name and its attributes.
  std::size_t read_cost() const { return name_.size() + sizeof(LIBSSH2_SFTP_ATTRIBUTES); }

  // After Step::error, for the answer `rc` that step() was given: the
  // reader's own text, else the server's status (`sftp_error()`, read
  // before any other call on the session) or the session's error.
  template <class SftpError>
  std::string failure(long rc, LIBSSH2_SESSION* session, SftpError&& sftp_error) const {
    if (!error_.empty()) return error_;
    return rc == LIBSSH2_ERROR_SFTP_PROTOCOL ? sftp_error() : libssh2::session_error(session, static_cast<int>(rc));
  }

 private:
  std::string path_;
  EntryNames names_;
  ListingLimits limits_;
  std::vector<char> buf_;
  LIBSSH2_SFTP_ATTRIBUTES attrs_{};
  std::string_view name_;
  std::size_t kept_ = 0;
  std::size_t bytes_ = 0;
  std::string error_;
};

// Takes one entry as it is read; answers the bytes it keeps of it (counted
// against ListingLimits::max_bytes) or the error that ends the listing.
using EntryVisitor = std::function<Result<std::size_t>(std::string_view name, const LIBSSH2_SFTP_ATTRIBUTES& attrs)>;

// Opens `path` on a blocking session, hands every entry to `visit` as it is
// read until the server reports the end, skipping "." and "..", and closes
// it again. Errors: DirReader's; a path with a NUL byte; the visitor's own.
Status visit_remote_dir(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& path, EntryNames names,
                        const EntryVisitor& visit, const ListingLimits& limits = {});

// "[Session(-34)] path provided contains a 0 byte" for a path libssh2 would
// otherwise send on with its NUL.
Status check_remote_path(std::string_view path);

}  // namespace vantorel::sessions
