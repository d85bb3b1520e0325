/*
 * Reads, matches and appends OpenSSH known_hosts lines. parse turns file text into Entry records,
 * keeping each line's number and decoded key blob and dropping lines whose key does not decode to
 * its stated type; hosts_match decides whether a host field, plain patterns with wildcards and
 * negation or a hashed "|1|" field, names a host. check folds all entries for a host into one
 * verdict, and File::verify acts on it: a known key passes, an unknown one is appended by record,
 * and a changed, other-type or revoked key is refused with a message naming the file and line.
 * record takes an in-process mutex and an flock, then reads the file again before appending, so a
 * host recorded meanwhile by another writer is not appended twice. recorded_types and
 * algorithm_preference give the handshake its host-key algorithm order.
 */
#include "sessions/known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace vantorel::sessions::known_hosts {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits off the next blank-separated field of `rest`.
std::string_view next_field(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && is_blank(rest[i])) ++i;
  std::size_t j = i;
  while (j < rest.size() && !is_blank(rest[j])) ++j;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

// OpenSSH's match_pattern: '*' any run, '?' one character.
bool wildcard_match(std::string_view s, std::string_view p) {
  // star is the pattern position of the last '*' and mark the text position up to which it has
  // matched; on a mismatch the '*' takes one more character. For example, "ab" against "*b": 'b'
  // fails on 'a', the star takes 'a', then 'b' matches.
  std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool hashed_match(std::string_view hosts, std::string_view name) {
  // "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name))
  std::string_view rest = hosts.substr(3);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(rest.substr(0, bar));
  auto hash = base64_decode(rest.substr(bar + 1));
  if (!salt || !hash || salt->size() != 20 || hash->size() != 20) return false;
  // The name is hashed as given, not lowercased; host_name has already lowercased it for every
  // caller here.
  return hmac_sha1(*salt, name) == *hash;
}

// A name that can be written as the host field of a line without changing
// what the line means.
bool recordable(std::string_view name) {
  // Each refused character would change the line: a leading '|', '@' or '#' reads as a hashed
  // field, a marker or a comment, blanks end the field, ',' splits patterns, and '*', '?' and '!'
  // are pattern syntax.
  if (name.empty() || name[0] == '|' || name[0] == '@' || name[0] == '#') return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == ',' || c == '*' || c == '?' || c == '!') return false;
  return true;
}

// Serialises this process's writers; flock keeps other processes out.
std::mutex g_record_mutex;

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes, so 20 bytes give 28; the result is cut to
  // the length EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips blanks and takes '=' anywhere; a key field must be
  // canonical base64, padding only at the very end.
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const char c = text[i];
    const bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alpha) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "AA==" decodes to 3, less 2 for padding, which
  // leaves 1 byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), md, &len) == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string blob_type(std::string_view blob) {
  if (blob.size() < 4) return {};
  // The blob opens with a big-endian 32-bit length and then the type name: bytes 00 00 00 0b
  // followed by the 11 characters ssh-ed25519 give "ssh-ed25519".
  std::uint32_t len = (std::uint32_t(static_cast<unsigned char>(blob[0])) << 24) |
                      (std::uint32_t(static_cast<unsigned char>(blob[1])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(blob[2])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(blob[3]));
  // An empty result marks a blob that is too short, names an empty or over-64-byte type, or has a
  // blank or non-ASCII byte in it.
  if (len == 0 || len > blob.size() - 4 || len > 64) return {};
  std::string type(blob.substr(4, len));
  for (unsigned char c : type)
    if (c <= ' ' || c >= 0x7f) return {};
  return type;
}

std::optional<Entry> parse_line(std::string_view line, std::size_t line_number) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string_view rest = line;
  std::string_view first = next_field(rest);
  if (first.empty() || first[0] == '#') return std::nullopt;
  Entry e;
  e.line = line_number;
  // After a marker the next field is the host field; an unknown marker drops the line.
  if (first[0] == '@') {
    if (first == "@cert-authority")
      e.marker = Marker::cert_authority;
    else if (first == "@revoked")
      e.marker = Marker::revoked;
    else
      return std::nullopt;
    first = next_field(rest);
  }
  std::string_view type = next_field(rest);
  std::string_view key = next_field(rest);
  // Anything after the key field is ignored; a key that does not decode, or whose embedded type
  // differs from the type field, drops the line.
  if (first.empty() || type.empty() || key.empty()) return std::nullopt;
  auto blob = base64_decode(key);
  if (!blob || blob_type(*blob) != type) return std::nullopt;
  e.hosts = std::string(first);
  e.type = std::string(type);
  e.blob = std::move(*blob);
  return e;
}

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> out;
  // Numbers are 1-based and count every line, blank, comment and dropped ones included, so a
  // refusal names the line as an editor shows it.
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (auto e = parse_line(line, number)) out.push_back(std::move(*e));
  }
  return out;
}

// For example, "[Example.COM]" on port 2222 gives "[example.com]:2222"; on port 22 just
// "example.com".
std::string host_name(std::string_view host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h = lower(host);
  if (port == 22) return h;
  return fmt::format("[{}]:{}", h, port);
}

bool hosts_match(std::string_view hosts, std::string_view name) {
  if (hosts.starts_with("|1|")) return hashed_match(hosts, name);
  std::string lowered = lower(name);
  bool positive = false;
  while (!hosts.empty()) {
    auto comma = hosts.find(',');
    std::string_view pattern = hosts.substr(0, comma);
    hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
    // A matching negated pattern rejects at once, whatever else matches: "*.corp,!db.corp" rejects
    // db.corp and accepts web.corp.
    bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (pattern.empty() || !wildcard_match(lowered, lower(pattern))) continue;
    if (negated) return false;
    positive = true;
  }
  return positive;
}

Check check(const std::vector<Entry>& entries, std::string_view name, std::string_view blob) {
  const std::string type = blob_type(blob);
  Check changed{Verdict::unknown, 0, {}};
  Check other{Verdict::unknown, 0, {}};
  bool known = false;
  for (const Entry& e : entries) {
    // Certificate-authority lines never decide a host key here; a revoked key returns at once,
    // wherever its line stands.
    if (e.marker == Marker::cert_authority || !hosts_match(e.hosts, name)) continue;
    if (e.marker == Marker::revoked) {
      if (e.blob == blob) return {Verdict::revoked, e.line, {}};
      continue;
    }
    // Only the first changed and the first other-type line are kept, for the line number the
    // refusal names.
    if (e.blob == blob)
      known = true;
    else if (e.type == type && changed.verdict == Verdict::unknown)
      changed = {Verdict::changed, e.line, {}};
    else if (e.type != type && other.verdict == Verdict::unknown)
      other = {Verdict::other_type, e.line, e.type};
  }
  // An exact match among unmarked lines beats any changed or other-type line for the same host.
  if (known) return {Verdict::known, 0, {}};
  // A host known by one key type that now shows another is as suspect as a
  // changed key: a server that lost its recorded key would have to say so.
  return changed.verdict != Verdict::unknown ? changed : other;
}

std::vector<std::string> recorded_types(const std::vector<Entry>& entries, std::string_view name) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.marker != Marker::none || !hosts_match(e.hosts, name)) continue;
    if (std::find(out.begin(), out.end(), e.type) == out.end()) out.push_back(e.type);
  }
  return out;
}

std::string algorithm_preference(const std::vector<std::string>& recorded,
                                 const std::vector<std::string>& supported) {
  std::vector<std::string> first;
  for (const std::string& type : recorded) {
    // An RSA key is offered under three signature algorithms.
    std::vector<std::string> algs = type == "ssh-rsa"
                                        ? std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}
                                        : std::vector<std::string>{type};
    // For example, recorded ssh-rsa with supported ssh-ed25519, rsa-sha2-256 and ssh-rsa gives
    // "rsa-sha2-256,ssh-rsa,ssh-ed25519": rsa-sha2-512 is dropped as unsupported.
    for (auto& a : algs)
      if (std::find(supported.begin(), supported.end(), a) != supported.end() &&
          std::find(first.begin(), first.end(), a) == first.end())
        first.push_back(a);
  }
  if (first.empty()) return {};
  std::string out;
  auto add = [&](const std::string& a) {
    if (!out.empty()) out += ',';
    out += a;
  };
  for (auto& a : first) add(a);
  for (auto& a : supported)
    if (std::find(first.begin(), first.end(), a) == first.end()) add(a);
  return out;
}

std::string format_line(std::string_view name, std::string_view blob) {
  return fmt::format("{} {} {}\n", name, blob_type(blob), base64_encode(blob));
}

File::File(std::string home) : home_(std::move(home)), path_(join_path(home_, ".ssh/known_hosts")) {}

Result<std::vector<Entry>> File::load() const {
  int open_errno = 0;
  auto file = open_regular(path_, O_RDONLY, 0, {not_regular_text(path_), true}, &open_errno);
  if (!file) {
    // A missing file or missing directory means nothing is recorded yet; any other failure, a
    // non-regular file included, is an error.
    if (open_errno == ENOENT || open_errno == ENOTDIR) return std::vector<Entry>{};
    return fail(file.error());
  }
  auto text = read_all(file->fd.get());
  if (!text) return fail(text.error());
  return parse(*text);
}

Status File::verify(std::string_view host, std::uint16_t port, std::string_view blob) const {
  auto entries = load();
  if (!entries) return fail(fmt::format("Host key verification failed: cannot read {}: {}", path_, entries.error()));
  const std::string name = host_name(host, port);
  Check c = check(*entries, name, blob);
  switch (c.verdict) {
    case Verdict::known: return {};
    // An unknown host's key is accepted and appended; host and port go into messages, name into
    // the line.
    case Verdict::unknown: return record(host, port, name, blob);
    case Verdict::changed:
    case Verdict::other_type:
    case Verdict::revoked: return refusal(c, host, port, blob);
  }
  return {};
}

std::unexpected<std::string> File::refusal(const Check& c, std::string_view host, std::uint16_t port,
                                           std::string_view blob) const {
  if (c.verdict == Verdict::other_type)
    return fail(fmt::format(
        "Host key verification failed: the {} host key of {} port {} is not recorded for it; {}:{} records a key "
        "of another type ({})",
        blob_type(blob), host, port, path_, c.line, c.recorded_type));
  const char* what = c.verdict == Verdict::revoked ? "is revoked in" : "does not match the key recorded in";
  return fail(fmt::format("Host key verification failed: the {} host key of {} port {} {} {}:{}", blob_type(blob),
                          host, port, what, path_, c.line));
}

Status File::record(std::string_view host, std::uint16_t port, std::string_view name, std::string_view blob) const {
  auto cannot = [&](const std::string& why) {
    return fail(fmt::format("Host key verification failed: cannot record the {} host key of {} port {} in {}: {}",
                            blob_type(blob), host, port, path_, why));
  };
  if (!recordable(name) || blob_type(blob).empty()) return cannot("the host name cannot be written there");

  std::lock_guard process_lock(g_record_mutex);
  // The .ssh directory, cut from path_; it is created with mode 0700 when absent, and an existing
  // one is kept.
  const std::string dir = path_.substr(0, path_.size() - std::strlen("/known_hosts"));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return cannot(last_os_error_text());
  // O_APPEND puts each write at the current end even after other writers; a new file gets mode
  // 0600.
  auto file = open_regular(path_, O_RDWR | O_CREAT | O_APPEND, 0600, {not_regular_text(path_), true});
  if (!file) return cannot(file.error());
  const int fd = file->fd.get();
  // Waits for other processes holding the lock; it ends when the descriptor closes on return.
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return cannot(last_os_error_text());

  // Someone may have recorded this host since it was read.
  auto text = read_all(fd);
  if (!text) return cannot(text.error());
  // The re-read under both locks may find the key another writer just added, which ends here, or a
  // different one for this host, which is refused.
  Check c = check(parse(*text), name, blob);
  if (c.verdict == Verdict::known) return {};
  if (c.verdict != Verdict::unknown) return refusal(c, host, port, blob);

  std::string line = format_line(name, blob);
  // Without this newline, a file not ending in one would have the new entry glued onto its last
  // line.
  if (!text->empty() && text->back() != '\n') line.insert(line.begin(), '\n');
  if (auto written = write_all(fd, line); !written) return cannot(written.error());
  return {};
}

}  // namespace vantorel::sessions::known_hosts
