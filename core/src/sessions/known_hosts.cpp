#include "sessions/known_hosts.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/ssh_handles.hpp"

namespace vantorel::sessions::known_hosts {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
  return hmac_sha1(*salt, name) == *hash;
}

// A name that can be written as the host field of a line without changing
// what the line means.
bool recordable(std::string_view name) {
  if (name.empty() || name[0] == '|' || name[0] == '@' || name[0] == '#') return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == ',' || c == '*' || c == '?' || c == '!') return false;
  return true;
}

// --- SHA-1 (FIPS 180-4), only for matching hashed host names ---------------
struct Sha1 {
  std::array<std::uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string buf;
  std::uint64_t total = 0;

  static std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void block(const unsigned char* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
             (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }

  void update(std::string_view data) {
    total += data.size();
    buf.append(data);
    std::size_t off = 0;
    for (; off + 64 <= buf.size(); off += 64) block(reinterpret_cast<const unsigned char*>(buf.data() + off));
    buf.erase(0, off);
  }

  std::string finish() {
    std::uint64_t bits = total * 8;
    buf.push_back(static_cast<char>(0x80));
    while (buf.size() % 64 != 56) buf.push_back('\0');
    for (int i = 7; i >= 0; --i) buf.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    for (std::size_t off = 0; off < buf.size(); off += 64) block(reinterpret_cast<const unsigned char*>(buf.data() + off));
    std::string out;
    for (auto v : h)
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  }
};

std::string sha1(std::string_view a, std::string_view b = {}) {
  Sha1 s;
  s.update(a);
  s.update(b);
  return s.finish();
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Serialises this process's writers; flock keeps other processes out.
std::mutex g_record_mutex;

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += left == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      std::uint32_t d = 0;
      if (c == '=') {
        // Padding only at the very end, at most two.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        auto pos = kBase64.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        d = static_cast<std::uint32_t>(pos);
      }
      v = (v << 6) | d;
    }
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  std::string k(key.size() > 64 ? sha1(key) : std::string(key));
  k.resize(64, '\0');
  std::string ipad(k), opad(k);
  for (std::size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
    opad[i] = static_cast<char>(opad[i] ^ 0x5c);
  }
  return sha1(opad, sha1(ipad, data));
}

std::string blob_type(std::string_view blob) {
  if (blob.size() < 4) return {};
  std::uint32_t len = (std::uint32_t(static_cast<unsigned char>(blob[0])) << 24) |
                      (std::uint32_t(static_cast<unsigned char>(blob[1])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(blob[2])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(blob[3]));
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
  Check changed{Verdict::unknown, 0};
  bool known = false;
  for (const Entry& e : entries) {
    if (e.marker == Marker::cert_authority || !hosts_match(e.hosts, name)) continue;
    if (e.marker == Marker::revoked) {
      if (e.blob == blob) return {Verdict::revoked, e.line};
      continue;
    }
    if (e.blob == blob)
      known = true;
    else if (e.type == type && changed.verdict == Verdict::unknown)
      changed = {Verdict::changed, e.line};
  }
  if (known) return {Verdict::known, 0};
  return changed;
}

std::vector<std::string> recorded_types(const std::vector<Entry>& entries, std::string_view name) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.marker != Marker::none || !hosts_match(e.hosts, name)) continue;
    if (std::find(out.begin(), out.end(), e.type) == out.end()) out.push_back(e.type);
  }
  return out;
}

std::string algorithm_preference(const std::vector<std::string>& recorded, const std::vector<std::string>& supported) {
  std::vector<std::string> first;
  for (const std::string& type : recorded) {
    // An RSA key is offered under three signature algorithms.
    std::vector<std::string> algs =
        type == "ssh-rsa" ? std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}
                          : std::vector<std::string>{type};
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

File::File(std::string home) : home_(std::move(home)) {
  std::string dir = home_;
  if (dir.empty() || dir.back() != '/') dir += '/';
  path_ = dir + ".ssh/known_hosts";
}

Result<std::vector<Entry>> File::load() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<Entry>{};
    return fail(last_os_error_text());
  }
  ssh::Socket owner(fd);  // closes the descriptor on every path
  auto text = read_all(fd);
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
    case Verdict::unknown: return record(host, port, name, blob);
    case Verdict::changed:
    case Verdict::revoked: return refusal(c, host, port, blob);
  }
  return {};
}

std::unexpected<std::string> File::refusal(const Check& c, std::string_view host, std::uint16_t port,
                                           std::string_view blob) const {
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
  const std::string dir = path_.substr(0, path_.size() - std::strlen("/known_hosts"));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return cannot(last_os_error_text());
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return cannot(last_os_error_text());
  ssh::Socket owner(fd);
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return cannot(last_os_error_text());

  // Someone may have recorded this host since it was read.
  auto text = read_all(fd);
  if (!text) return cannot(text.error());
  Check c = check(parse(*text), name, blob);
  if (c.verdict == Verdict::known) return {};
  if (c.verdict != Verdict::unknown) return refusal(c, host, port, blob);

  std::string line = format_line(name, blob);
  if (!text->empty() && text->back() != '\n') line.insert(line.begin(), '\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot(last_os_error_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vantorel::sessions::known_hosts
