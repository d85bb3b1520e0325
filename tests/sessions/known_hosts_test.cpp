// The known_hosts reader and matcher, checked against OpenSSH's own tools
// where they can serve as the reference.
#include "sessions/known_hosts.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kh = vantorel::sessions::known_hosts;
namespace fs = std::filesystem;

namespace {

// Two real ed25519 public keys and an RSA one (base64 of the wire blob).
constexpr const char* kEd1 = "AAAAC3NzaC1lZDI1NTE5AAAAIGcGzxw7EidX2D+eHVLfayP3uDZwi+aX+uIjITEu4o/9";
constexpr const char* kEd2 = "AAAAC3NzaC1lZDI1NTE5AAAAIHb7J8BztsnOP5Ogx5IR97Ng7JimilRrlmvDJnunms7h";
constexpr const char* kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC6xptnBMxJ28Xtk6E19yIEJj87lB4JoGYfWK9Dyo9hhKjTStqS9PgeGD5wJLXCyIJTD9SlgSlTsSVhj8Ce"
    "7j+"
    "UOcydZgho8sO0pwudcwVeOcJC9b1/cz3s3/y40C6CXnQWFji+jOkLD/SxMl1xn80myiXejRIyiZ0F4UN3fzOqbQ==";

// Dereferences the decode result without a check, so it may only be given valid base64 such as the
// three constants above; it yields the raw key bytes that check and verify compare against.
std::string blob(const char* b64) { return *kh::base64_decode(b64); }

using vantorel::testing::read_file;
using vantorel::testing::write_file;

// Returns the raw std::system status, so comparing it with 0 means the shell command ran and
// exited with status 0.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Each test gets a fresh temporary directory that acts as the home directory, and kh::File is
// built from that home, so ssh_dir and file point at the ~/.ssh/known_hosts the code under test
// reads and writes.
class KnownHostsFile : public ::testing::Test {
 protected:
  fs::path ssh_dir() const { return home_ / ".ssh"; }
  fs::path file() const { return ssh_dir() / "known_hosts"; }
  vantorel::testing::TempDir dir_{"vantorel-kh"};
  // Must stay declared after dir_: members are initialized in declaration order, so dir_ exists
  // before home_ reads its path.
  fs::path home_ = dir_.path();
};

}  // namespace

// Leading blanks and a trailing CRLF are trimmed, and the two markers are kept. Comments, blank
// lines, unknown markers, a missing or badly encoded key, a type name that disagrees with the key,
// and the old numeric RSA1 form all give no entry. The last case shows an unknown type name is
// still accepted when the rest of the line is well formed.
TEST(KnownHostsParse, Lines) {
  struct Case {
    std::string line;
    bool parsed;
    kh::Marker marker;
    std::string hosts;
  };
  const std::string ed = kEd1;
  const Case cases[] = {
      {"example.com ssh-ed25519 " + ed, true, kh::Marker::none, "example.com"},
      {"example.com,10.0.0.1 ssh-ed25519 " + ed + " user@host comment", true, kh::Marker::none,
       "example.com,10.0.0.1"},
      {"  \t[h]:2222 ssh-ed25519 " + ed + "\r\n", true, kh::Marker::none, "[h]:2222"},
      {"@cert-authority *.example.com ssh-ed25519 " + ed, true, kh::Marker::cert_authority, "*.example.com"},
      {"@revoked bad.example.com ssh-ed25519 " + ed, true, kh::Marker::revoked, "bad.example.com"},
      {"@unknown-marker h ssh-ed25519 " + ed, false, {}, ""},
      {"# a comment ssh-ed25519 " + ed, false, {}, ""},
      {"", false, {}, ""},
      {"   ", false, {}, ""},
      {"h ssh-ed25519", false, {}, ""},                                 // no key
      {"h ssh-ed25519 not*base64", false, {}, ""},                      // bad alphabet
      {"h ssh-ed25519 " + ed.substr(0, ed.size() - 1), false, {}, ""},  // truncated
      {"h ssh-rsa " + ed, false, {}, ""},                               // type differs from the blob's
      {"h 1024 65537 12345678901234567890", false, {}, ""},             // old RSA1 form
      {"h sk-ssh-unknown@example.com AAAAGnNrLXNzaC11bmtub3duQGV4YW1wbGUuY29t", true, kh::Marker::none, "h"},
  };
  for (const auto& c : cases) {
    auto e = kh::parse_line(c.line);
    // ASSERT stops the loop at the first parse or reject mismatch; the marker and hosts fields are
    // compared only for lines that did parse.
    ASSERT_EQ(e.has_value(), c.parsed) << c.line;
    if (!e) continue;
    EXPECT_EQ(e->marker, c.marker) << c.line;
    EXPECT_EQ(e->hosts, c.hosts) << c.line;
  }
}

TEST(KnownHostsParse, FileWithJunkKeepsGoodLinesAndNumbers) {
  // Line numbers are 1-based and count every physical line, junk included: garbage=1, blank=2,
  // comment=3, @revoked=4, binary=5, good=6, and the unterminated last line=7. Revoked lines are
  // kept as entries, which is why three survive.
  const std::string text = std::string("garbage line\n") + "\n# comment\n@revoked x ssh-ed25519 " + kEd2 +
                           "\n\x01\x02\xff binary\ngood ssh-ed25519 " + kEd1 + "\nlast ssh-rsa " +
                           kRsa;  // no final newline
  auto entries = kh::parse(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].line, 4u);
  EXPECT_EQ(entries[1].hosts, "good");
  EXPECT_EQ(entries[1].line, 6u);
  EXPECT_EQ(entries[2].type, "ssh-rsa");
  EXPECT_EQ(entries[2].line, 7u);
}

TEST(KnownHostsMatch, HostNameAndPatterns) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string name;
  };
  // Names are lower-cased and brackets around an IPv6 literal are dropped. The [host]:port form is
  // used only when the port is not 22, so "[::1]" with 2200 becomes "[::1]:2200" while "[::1]"
  // with 22 becomes "::1".
  const Case names[] = {
      {"example.com", 22, "example.com"},
      {"Example.COM", 22, "example.com"},
      {"127.0.0.1", 2222, "[127.0.0.1]:2222"},
      {"::1", 22, "::1"},
      {"[::1]", 22, "::1"},
      {"[::1]", 2200, "[::1]:2200"},
  };
  for (const auto& c : names) EXPECT_EQ(kh::host_name(c.host, c.port), c.name) << c.host;

  struct Pattern {
    std::string hosts;
    std::string name;
    bool match;
  };
  const Pattern patterns[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.com", true},
      {"other.com,example.com", "example.com", true},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "example.com", false},
      {"host?", "host1", true},
      {"host?", "host12", false},
      {"*", "anything", true},
      {"*,!secret.com", "secret.com", false},  // a negation wins over any match
      {"!secret.com", "other.com", false},     // a negation alone matches nothing
      {"127.0.0.1", "[127.0.0.1]:2222", false},
      {"[127.0.0.1]:2222", "[127.0.0.1]:2222", true},
      {"[127.0.0.1]:2222", "[127.0.0.1]:2223", false},
      {"[127.0.0.1]:*", "[127.0.0.1]:2223", true},
      {"example.com", "example.co", false},
      {",,", "", false},
  };
  for (const auto& p : patterns) EXPECT_EQ(kh::hosts_match(p.hosts, p.name), p.match) << p.hosts << " ~ " << p.name;
}

TEST(KnownHostsMatch, HmacSha1Vectors) {
  // RFC 2202 test cases 1, 2 and 6 (key longer than the block).
  auto hex = [](const std::string& s) {
    std::string out;
    // Three bytes hold two hex digits plus the terminating NUL that snprintf writes, so each byte
    // becomes exactly two lower-case digits.
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  };
  EXPECT_EQ(hex(kh::hmac_sha1(std::string(20, '\x0b'), "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(kh::hmac_sha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(kh::hmac_sha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(KnownHostsMatch, Base64) {
  // The round trips cover lengths 0 through 6, giving every padding length, plus NUL and 0xff
  // bytes. The rejects are a length that is not a multiple of 4, padding before the end or at the
  // start, three pad characters, and a trailing newline.
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
  for (const auto& s : samples) {
    auto round = kh::base64_decode(kh::base64_encode(s));
    ASSERT_TRUE(round.has_value()) << s;
    EXPECT_EQ(*round, s);
  }
  EXPECT_EQ(kh::base64_encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v=", "Zg=a", "=Zm9", "Z===", "Zm9v\n"})
    EXPECT_FALSE(kh::base64_decode(bad)) << bad;
}

TEST_F(KnownHostsFile, HashedEntriesMadeBySshKeygenMatch) {
  fs::create_directories(ssh_dir());
  write_file(file(),
             std::string("[127.0.0.1]:2222 ssh-ed25519 ") + kEd1 + "\nexample.org ssh-ed25519 " + kEd2 + "\n");
  // -H rewrites every name in place as an OpenSSH hashed "|1|salt|hash" entry, so the parse below
  // sees no plain host names.
  ASSERT_EQ(run("ssh-keygen -q -H -f '" + file().string() + "' >/dev/null 2>&1"), 0);
  auto entries = kh::parse(read_file(file()));
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) ASSERT_TRUE(e.hosts.starts_with("|1|")) << e.hosts;

  EXPECT_EQ(kh::check(entries, "[127.0.0.1]:2222", blob(kEd1)).verdict, kh::Verdict::known);
  EXPECT_EQ(kh::check(entries, "[127.0.0.1]:2222", blob(kEd2)).verdict, kh::Verdict::changed);
  EXPECT_EQ(kh::check(entries, "127.0.0.1", blob(kEd1)).verdict, kh::Verdict::unknown);
  // A hash cannot be lower-cased after the fact, so a hashed entry matches only the exact
  // lower-case name; callers are expected to pass names already made by host_name.
  EXPECT_EQ(kh::check(entries, "EXAMPLE.org", blob(kEd2)).verdict, kh::Verdict::unknown);  // names come lower-cased
  EXPECT_EQ(kh::check(entries, "example.org", blob(kEd2)).verdict, kh::Verdict::known);
  // Hashed patterns with a malformed or missing salt and hash must fail to match rather than
  // error.
  EXPECT_FALSE(kh::hosts_match("|1|bad|salt", "example.org"));
  EXPECT_FALSE(kh::hosts_match("|1|", "example.org"));
}

TEST(KnownHostsCheck, Verdicts) {
  const std::string ed = kEd1, ed2 = kEd2, rsa = kRsa;
  struct Case {
    std::string text;
    std::string name;
    std::string key;
    kh::Verdict verdict;
    std::size_t line;
  };
  // line is the 1-based line of the deciding entry, and 0 for known and unknown. A same-type
  // mismatch outranks other_type (rsa then ed2 gives changed at 2), and blank and comment lines
  // still count ("# x", blank, entry gives 3). A matching revoked line outranks a known one.
  // Revoked lines for other keys, cert-authority lines and negated patterns never decide.
  const Case cases[] = {
      {"h ssh-ed25519 " + ed + "\n", "h", kEd1, kh::Verdict::known, 0},
      {"h ssh-ed25519 " + ed2 + "\n", "h", kEd1, kh::Verdict::changed, 1},
      {"other ssh-ed25519 " + ed2 + "\n", "h", kEd1, kh::Verdict::unknown, 0},
      // A host known by another key type does not take a new one on trust.
      {"h ssh-rsa " + rsa + "\n", "h", kEd1, kh::Verdict::other_type, 1},
      {"h ssh-rsa " + rsa + "\nh ssh-ed25519 " + ed2 + "\n", "h", kEd1, kh::Verdict::changed, 2},
      {"h ssh-rsa " + rsa + "\nh ssh-ed25519 " + ed + "\n", "h", kEd1, kh::Verdict::known, 0},
      {"other ssh-rsa " + rsa + "\n", "h", kEd1, kh::Verdict::unknown, 0},
      {"@revoked h ssh-rsa " + rsa + "\n", "h", kEd1, kh::Verdict::unknown, 0},
      // One matching line is enough, even beside a differing one.
      {"h ssh-ed25519 " + ed2 + "\nh ssh-ed25519 " + ed + "\n", "h", kEd1, kh::Verdict::known, 0},
      // Port entries and bare entries are separate hosts.
      {"127.0.0.1 ssh-ed25519 " + ed2 + "\n[127.0.0.1]:2222 ssh-ed25519 " + ed + "\n", "[127.0.0.1]:2222", kEd1,
       kh::Verdict::known, 0},
      {"127.0.0.1 ssh-ed25519 " + ed2 + "\n", "[127.0.0.1]:2222", kEd1, kh::Verdict::unknown, 0},
      {"[127.0.0.1]:2222 ssh-ed25519 " + ed2 + "\n", "127.0.0.1", kEd1, kh::Verdict::unknown, 0},
      {"# x\n\n[127.0.0.1]:2222 ssh-ed25519 " + ed2 + "\n", "[127.0.0.1]:2222", kEd1, kh::Verdict::changed, 3},
      {"h ssh-ed25519 " + ed + "\n@revoked * ssh-ed25519 " + ed + "\n", "h", kEd1, kh::Verdict::revoked, 2},
      {"@revoked * ssh-ed25519 " + ed2 + "\n", "h", kEd1, kh::Verdict::unknown, 0},
      {"@cert-authority h ssh-ed25519 " + ed2 + "\n", "h", kEd1, kh::Verdict::unknown, 0},
      {"!h,* ssh-ed25519 " + ed2 + "\n", "h", kEd1, kh::Verdict::unknown, 0},
  };
  for (const auto& c : cases) {
    // blob takes a const char*, hence c_str on the stored key string.
    auto r = kh::check(kh::parse(c.text), c.name, blob(c.key.c_str()));
    EXPECT_EQ(r.verdict, c.verdict) << c.text;
    EXPECT_EQ(r.line, c.line) << c.text;
  }
}

TEST(KnownHostsCheck, AlgorithmPreference) {
  const std::vector<std::string> supported = {"ecdsa-sha2-nistp256", "ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256",
                                              "ssh-rsa"};
  struct Case {
    std::vector<std::string> recorded;
    std::string pref;
  };
  // Supported algorithms of the recorded types move to the front in recorded order, and the rest
  // keep their supported order. A recorded ssh-rsa brings forward all three RSA signature names:
  // "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519". With nothing recorded, or
  // nothing the library supports, the result is empty.
  const Case cases[] = {
      {{}, ""},
      {{"ssh-ed25519"}, "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
      {{"ssh-rsa"}, "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519"},
      {{"ssh-ed25519", "ecdsa-sha2-nistp256"}, "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
      {{"sk-unknown@example.com"}, ""},  // nothing the library speaks
  };
  for (const auto& c : cases) EXPECT_EQ(kh::algorithm_preference(c.recorded, supported), c.pref);

  auto entries = kh::parse(std::string("a ssh-rsa ") + kRsa + "\na,b ssh-ed25519 " + kEd1 + "\nc ssh-ed25519 " +
                           kEd2 + "\n@revoked a ssh-ed25519 " + kEd2 + "\na ssh-rsa " + kRsa + "\n");
  // "a" is matched inside the "a,b" list, and the second ssh-rsa line for "a" does not repeat the
  // type: types come once each, in first-seen order.
  EXPECT_EQ(kh::recorded_types(entries, "a"), (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));
  EXPECT_TRUE(kh::recorded_types(entries, "d").empty());
}

TEST_F(KnownHostsFile, RecordsUnknownHostInOpenSshFormat) {
  kh::File f(home_.string());
  // An unknown host is accepted and recorded under its host_name form, which is why "Example.COM"
  // is written as "example.com" and port 2222 gets the bracketed form.
  ASSERT_TRUE(f.verify("127.0.0.1", 2222, blob(kEd1)));
  ASSERT_TRUE(f.verify("Example.COM", 22, blob(kRsa)));
  // The directory and the file are created with owner-only modes, 0700 and 0600.
  EXPECT_EQ(fs::status(ssh_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(file()),
            std::string("[127.0.0.1]:2222 ssh-ed25519 ") + kEd1 + "\nexample.com ssh-rsa " + kRsa + "\n");
  // Known now: nothing more is written.
  ASSERT_TRUE(f.verify("127.0.0.1", 2222, blob(kEd1)));
  EXPECT_EQ(kh::parse(read_file(file())).size(), 2u);
  // OpenSSH finds both entries.
  for (const char* name : {"[127.0.0.1]:2222", "example.com"})
    EXPECT_EQ(run("ssh-keygen -F '" + std::string(name) + "' -f '" + file().string() + "' >/dev/null 2>&1"), 0)
        << name;
}

TEST_F(KnownHostsFile, AppendsAfterMissingFinalNewlineAndJunk) {
  fs::create_directories(ssh_dir());
  const std::string before =
      std::string("junk\n@revoked\n|1|x|y ssh-ed25519 ") + kEd2 + "\nother ssh-ed25519 " + kEd2;
  write_file(file(), before);
  kh::File f(home_.string());
  ASSERT_TRUE(f.verify("h", 22, blob(kEd1)));
  // A newline is added before the new entry when the file lacks a final one, so it never joins the
  // last line; the existing junk is kept byte for byte.
  EXPECT_EQ(read_file(file()), before + "\nh ssh-ed25519 " + kEd1 + "\n");
  EXPECT_EQ(run("ssh-keygen -F h -f '" + file().string() + "' >/dev/null 2>&1"), 0);
}

TEST_F(KnownHostsFile, ChangedAndRevokedKeysAreRefusedAndNothingIsWritten) {
  fs::create_directories(ssh_dir());
  const std::string before =
      std::string("[10.1.2.3]:2200 ssh-ed25519 ") + kEd2 + "\n@revoked r ssh-ed25519 " + kEd1 + "\n";
  write_file(file(), before);
  kh::File f(home_.string());
  auto changed = f.verify("10.1.2.3", 2200, blob(kEd1));
  ASSERT_FALSE(changed);
  // The message names the key type, the host and port as given, and the path:line of the deciding
  // entry, the same line numbers check reports.
  EXPECT_EQ(changed.error(),
            "Host key verification failed: the ssh-ed25519 host key of 10.1.2.3 port 2200 does not "
            "match the key recorded in " +
                file().string() + ":1");
  auto revoked = f.verify("r", 22, blob(kEd1));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), "Host key verification failed: the ssh-ed25519 host key of r port 22 is revoked in " +
                                 file().string() + ":2");
  // A refused key must leave the file unchanged.
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(KnownHostsFile, UnusableFilesAndNamesFailClearly) {
  kh::File f(home_.string());
  // A known_hosts that is a directory cannot be read: refuse rather than guess.
  fs::create_directories(file());
  auto unreadable = f.verify("h", 22, blob(kEd1));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            "Host key verification failed: cannot read " + file().string() + ": Is a directory (os error 21)");
  fs::remove(file());

  // Names that would change the meaning of the written line.
  for (const char* name : {"a b", "a,b", "*", "h\nx ssh-ed25519 AAAA", "|1|x"}) {
    auto r = f.verify(name, 22, blob(kEd1));
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().find("cannot record the ssh-ed25519 host key"), std::string::npos) << r.error();
  }
  // Refused names must leave either no file or an empty one.
  EXPECT_FALSE(fs::exists(file()) && !read_file(file()).empty());
}

TEST_F(KnownHostsFile, ConcurrentRecordsWriteOneLine) {
  kh::File f(home_.string());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Sixteen threads record the same unknown host through one File at once. The expected single
  // line means each record checks and appends as one step, so later threads find the entry instead
  // of adding a copy.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (f.verify("127.0.0.1", 2222, blob(kEd1))) ++ok;
    });
  for (auto& t : threads) t.join();
  // All calls must succeed, the first by recording and the rest as known; ok is atomic because the
  // threads increment it concurrently.
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(read_file(file()), std::string("[127.0.0.1]:2222 ssh-ed25519 ") + kEd1 + "\n");
}
