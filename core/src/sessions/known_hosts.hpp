#pragma once
// The user's known_hosts file, read and matched the way OpenSSH does it, and
// the trust-on-first-use policy of connections: an unknown host is recorded,
// a key that matches none recorded for a known host (changed, or of another
// type) is refused before any credential is sent.
//
// The file is untrusted input, so it is parsed here line by line rather than
// by libssh2's reader; a line that cannot be parsed is skipped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vantorel::sessions::known_hosts {

enum class Marker { none, cert_authority, revoked };

struct Entry {
  Marker marker = Marker::none;
  std::string hosts;  // comma-separated patterns, or one "|1|salt|hash"
  std::string type;   // "ssh-ed25519", "ssh-rsa", ...
  std::string blob;   // the decoded public key
  std::size_t line = 0;
};

// One line; none for blank lines, comments and lines that do not parse.
std::optional<Entry> parse_line(std::string_view line, std::size_t line_number = 0);
std::vector<Entry> parse(std::string_view text);

// The name a host is recorded under: "host" for port 22, else "[host]:port",
// lower-cased, with square brackets around an IPv6 literal removed first.
std::string host_name(std::string_view host, std::uint16_t port);

// Whether a host field ("a,b,!c,*.d" or "|1|salt|hash") matches `name`.
bool hosts_match(std::string_view hosts, std::string_view name);

// The key type a public-key blob names (its first string); empty when malformed.
std::string blob_type(std::string_view blob);

// other_type: the host has recorded keys, none of the offered key's type.
enum class Verdict { known, unknown, changed, revoked, other_type };
struct Check {
  Verdict verdict = Verdict::unknown;
  std::size_t line = 0;       // the deciding line for changed, revoked and other_type
  std::string recorded_type;  // other_type: the type that line records
};
Check check(const std::vector<Entry>& entries, std::string_view name, std::string_view blob);

// Key types recorded for `name`, in file order, without repeats.
std::vector<std::string> recorded_types(const std::vector<Entry>& entries, std::string_view name);

// A host-key algorithm preference that puts the algorithms of the recorded key
// types first, followed by the rest of `supported` in its own order. Empty
// when nothing is recorded (the library's defaults then stay).
std::string algorithm_preference(const std::vector<std::string>& recorded, const std::vector<std::string>& supported);

// "name type base64\n", OpenSSH's format.
std::string format_line(std::string_view name, std::string_view blob);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// HMAC-SHA1 as OpenSSH uses it for hashed host names.
std::string hmac_sha1(std::string_view key, std::string_view data);

// The known_hosts file of one home directory.
class File {
 public:
  explicit File(std::string home);
  const std::string& path() const { return path_; }

  // Reads and parses the file; a missing file has no entries.
  Result<std::vector<Entry>> load() const;

  // The trust decision for the server key `blob` of host:port. An unknown
  // host is recorded (creating ~/.ssh and the file when needed); writes of
  // the whole process are serialised and re-check the file first, so two
  // connections to one new host record it once.
  Status verify(std::string_view host, std::uint16_t port, std::string_view blob) const;

 private:
  Status record(std::string_view host, std::uint16_t port, std::string_view name, std::string_view blob) const;
  // The error for a changed or revoked key.
  std::unexpected<std::string> refusal(const Check& c, std::string_view host, std::uint16_t port,
                                       std::string_view blob) const;

  std::string home_;
  std::string path_;
};

}  // namespace vantorel::sessions::known_hosts
