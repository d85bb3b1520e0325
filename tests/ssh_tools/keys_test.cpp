// The key tools against real ssh-keygen (and, where the exact argument
// vector or a failure is the point, a stand-in program on PATH) with a
// temporary HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <ctime>
#include <algorithm>
#include <cctype>

#include "base/process.hpp"
#include "local_tools/tools.hpp"
#include "fixtures/forked_child.hpp"
#include "support.hpp"

namespace vantorel::local_tools {
namespace {

using testing::exists;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Gives wall-clock milliseconds since the Unix epoch, the unit that the listing's created field is
// compared in.
long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Splits on NUL terminators and drops any text after the last NUL. This fits the argv file, where
// printf ends every argument with a NUL. "a\0b\0" gives {"a", "b"}, and "" gives an empty vector.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// False for the empty string, so a missing fraction or an empty field never counts as digits.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "2026-06-12T03:22:47", then ".fff", ".ffffff" or ".fffffffff" or nothing, then "+00:00".
bool is_rfc3339_utc(std::string_view s) {
  // Each '0' in shape stands for any digit; every other character must match exactly.
  const std::string_view shape = "0000-00-00T00:00:00";
  // The text needs at least the 19 date-time characters plus the 6 of "+00:00".
  if (s.size() < shape.size() + 6 || !s.ends_with("+00:00")) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  const std::string_view fraction = s.substr(shape.size(), s.size() - shape.size() - 6);
  if (fraction.empty()) return true;
  // digits is the fraction's length minus its dot: ".123" gives 3.
  const std::size_t digits = fraction.size() - 1;
  return fraction[0] == '.' && (digits == 3 || digits == 6 || digits == 9) && all_digits(fraction.substr(1));
}

// Each test gets a TempDir root_ and HOME set to root_/home, which SetUp creates. PATH changes
// only when use_stand_in_keygen runs.
class KeyTools : public ::testing::Test {
 protected:
  std::string home() const { return root_ / "home"; }
  std::string ssh_dir() const { return home() + "/.ssh"; }
  std::string key(const std::string& name) const { return ssh_dir() + "/" + name; }
  void make_ssh_dir() const { ::mkdir(ssh_dir().c_str(), 0700); }

  // Puts a stand-in ssh-keygen first on PATH. It records its arguments
  // (NUL-separated) and writes "{-f}" and "{-f}.pub".
  void use_stand_in_keygen(const std::string& pub_content = "ssh-ed25519 AAAAstandin c\n") {
    ::mkdir((root_ / "bin").c_str(), 0755);
    write_file(root_ / "pub", pub_content);
    // The script writes each argument, ended by NUL, to the argv file, finds the value after -f by
    // scanning its arguments, and writes "private" there and the pub file's content beside it as
    // .pub.
    write_script(root_ / "bin/ssh-keygen", "printf '%s\\0' \"$@\" >" + recorded_path() +
                                               "\nwhile [ $# -gt 0 ]; do [ \"$1\" = -f ] && f=$2; shift; done\n"
                                               "echo private >\"$f\"; cat " +
                                               root_ / "pub" + " >\"$f.pub\"\n");
    // Keeping the ScopedEnv in path_ holds the bin directory ahead of the usual PATH until the
    // test ends.
    path_.emplace("PATH", root_ / "bin" + ":" + std::getenv("PATH"));
  }
  std::string recorded_path() const { return root_ / "argv"; }
  // nullopt means the script never ran, since only a run writes the file.
  std::optional<std::vector<std::string>> recorded_argv() const {
    if (!exists(recorded_path())) return std::nullopt;
    return split_nul(read_file(recorded_path()));
  }

  TempDir root_;
  // Members are built in order, so root_ exists before home_env_ uses its path.
  ScopedEnv home_env_{"HOME", root_ / "home"};
  std::optional<ScopedEnv> path_;

  void SetUp() override { ::mkdir(home().c_str(), 0755); }
};

TEST_F(KeyTools, ListingWithoutSshDirectoryIsEmptyAndCreatesNothing) {
  auto keys = check_ssh_keys();
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (json{{"hasKeys", false}, {"keys", json::array()}, {"sshDir", ssh_dir()}}));
  // Listing must not create .ssh as a side effect.
  EXPECT_FALSE(exists(ssh_dir()));
}

TEST_F(KeyTools, ListsOnlyDefaultPrivateKeysInFixedOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dangling_links;
    std::vector<std::string> types;
  };
  // types is the expected list, always ordered id_ed25519, id_rsa, id_ecdsa for whichever are
  // present. Only a private key file counts; a .pub alone, other names and symlinks whose target
  // is missing do not.
  const Case cases[] = {
      {"ed25519 before rsa; dsa and other names ignored",
       {"id_rsa", "id_rsa.pub", "id_ed25519", "id_dsa", "id_dsa.pub", "work_key", "id_ed25519_sk"},
       {},
       {"id_ed25519", "id_rsa"}},
      {"all three", {"id_ecdsa", "id_rsa", "id_ed25519"}, {}, {"id_ed25519", "id_rsa", "id_ecdsa"}},
      {"a public key without its private key", {"id_rsa.pub", "id_ecdsa"}, {}, {"id_ecdsa"}},
      {"a dangling link counts as absent", {"id_ed25519.pub"}, {"id_ed25519", "id_rsa"}, {}},
      {"empty directory", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    ScopedEnv env("HOME", home.path());
    ::mkdir((home / ".ssh").c_str(), 0700);
    for (const auto& f : c.files) write_file(home / ".ssh/" + f, "x");
    for (const auto& l : c.dangling_links) ::symlink((home / "gone").c_str(), (home / ".ssh/" + l).c_str());
    auto keys = check_ssh_keys();
    ASSERT_TRUE(keys) << keys.error();
    std::vector<std::string> types;
    for (const auto& k : (*keys)["keys"]) types.push_back(k["type"]);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ((*keys)["hasKeys"], !c.types.empty());
  }
}

TEST_F(KeyTools, EntryDescribesKeyAndPublicKeyFile) {
  make_ssh_dir();
  write_file(key("id_ed25519"), "private");
  write_file(key("id_ed25519.pub"), "ssh-ed25519 AAAAC3Nza me@host\n");
  write_file(key("id_rsa"), "private");
  write_file(key("id_rsa.pub"), "ssh-rsa AAAA caf\xE9\n");  // Latin-1, not UTF-8
  write_file(key("id_ecdsa"), "private");
  auto keys = check_ssh_keys();
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ((*keys)["keys"].size(), 3u);
  // Builds an expected entry, in which path and privateKeyPath are both the private key file.
  // "created" is erased before comparing because it depends on the file system.
  const auto entry = [&](const std::string& name, bool has_pub, const std::string& content, const std::string& size) {
    return json{{"hasPublicKey", has_pub},
                {"path", key(name)},
                {"privateKeyPath", key(name)},
                {"publicKeyContent", content},
                {"publicKeyPath", key(name + ".pub")},
                {"size", size},
                {"type", name}};
  };
  // The rsa public file is not valid UTF-8, so its entry reports hasPublicKey false and empty
  // content, like the ecdsa entry that has no public file.
  const json expected[] = {
      entry("id_ed25519", true, "ssh-ed25519 AAAAC3Nza me@host", "256 bits"),
      entry("id_rsa", false, "", "4096 bits"),
      entry("id_ecdsa", false, "", "4096 bits"),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    json got = (*keys)["keys"][i];
    got.erase("created");
    EXPECT_EQ(got, expected[i]);
  }
  EXPECT_EQ((*keys)["sshDir"], ssh_dir());
  EXPECT_EQ((*keys)["hasKeys"], true);
}

TEST_F(KeyTools, CreatedIsTheBirthTimeInMillisecondsOrEmpty) {
  make_ssh_dir();
  // Kernel timestamps come from a coarse clock that may lag a little.
  const long long before = now_ms() - 50;
  write_file(key("id_ed25519"), "private");
  const long long after = now_ms();
  // /proc keeps no birth time; the key's metadata is read through the link.
  ::symlink("/proc/version", key("id_rsa").c_str());

  auto keys = check_ssh_keys();
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ((*keys)["keys"].size(), 2u);
  EXPECT_EQ((*keys)["keys"][1]["type"], "id_rsa");
  // Without a birth time, the field is the empty string.
  EXPECT_EQ((*keys)["keys"][1]["created"], "");

  // statx asks the file system whether it keeps a birth time, so the test can skip where none is
  // kept.
  struct statx stx {};
  ::statx(AT_FDCWD, key("id_ed25519").c_str(), 0, STATX_BTIME, &stx);
  const std::string created = (*keys)["keys"][0]["created"];
  if ((stx.stx_mask & STATX_BTIME) == 0) {
    EXPECT_EQ(created, "");
    GTEST_SKIP() << "this file system keeps no birth time";
  }
  // A digit string with no leading zero is a positive millisecond count, which must then fall
  // between before and after.
  ASSERT_TRUE(all_digits(created) && created[0] != '0') << created;
  EXPECT_GE(std::stoll(created), before);
  EXPECT_LE(std::stoll(created), after);
}

TEST_F(KeyTools, PathTextReplacesBytesThatAreNotUtf8) {
  TempDir odd;
  // The bytes 0xFF and 0xFE are not valid UTF-8; each one must come back as one U+FFFD in every
  // reported path.
  const std::string home = odd / "h\xFF\xFEme";
  ::mkdir(home.c_str(), 0755);
  ::mkdir((home + "/.ssh").c_str(), 0700);
  write_file(home + "/.ssh/id_rsa", "private");
  ScopedEnv env("HOME", home);
  auto keys = check_ssh_keys();
  ASSERT_TRUE(keys) << keys.error();
  const std::string expected_dir = odd.path() + "/h\uFFFD\uFFFDme/.ssh";
  EXPECT_EQ((*keys)["sshDir"], expected_dir);
  EXPECT_EQ((*keys)["keys"][0]["path"], expected_dir + "/id_rsa");
  EXPECT_EQ((*keys)["keys"][0]["publicKeyPath"], expected_dir + "/id_rsa.pub");
}

TEST_F(KeyTools, GeneratesRealKeysOfEachType) {
  struct Case {
    std::string type;
    std::string pub_prefix;
    std::string size;
    std::string real_bits;
  };
  // size is what the tool reports; real_bits is the first number ssh-keygen -l prints for the key
  // that was made.
  const Case cases[] = {
      {"ed25519", "ssh-ed25519 ", "256 bits", "256"},
      {"ecdsa", "ecdsa-sha2-nistp256 ", "4096 bits", "256"},
      {"rsa", "ssh-rsa ", "4096 bits", "4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Taken before generating, so created must fall between this second and now.
    const std::time_t started = std::time(nullptr);
    auto made = generate_ssh_key(c.type, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    const std::string path = key("id_" + c.type);
    const std::string pub = read_file(path + ".pub");
    ASSERT_TRUE(pub.starts_with(c.pub_prefix)) << pub;
    EXPECT_TRUE(pub.ends_with(" vantorel@local\n")) << pub;
    const std::string created = (*made)["created"];
    EXPECT_TRUE(is_rfc3339_utc(created)) << created;
    std::tm tm{};
    // strptime parses only up to the seconds, ignoring the fraction and offset, and timegm reads
    // the fields as UTC.
    ASSERT_NE(::strptime(created.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << created;
    EXPECT_GE(::timegm(&tm), started);
    EXPECT_LE(::timegm(&tm), std::time(nullptr));
    json rest = *made;
    rest.erase("created");
    EXPECT_EQ(rest, (json{{"keyPath", path},
                          {"path", path},
                          {"privateKeyPath", path},
                          {"publicKey", pub},
                          {"publicKeyContent", pub},
                          {"publicKeyPath", path + ".pub"},
                          {"size", c.size},
                          {"success", true},
                          {"type", "id_" + c.type}}));
    // The real length, and no passphrase on the private key.
    auto fingerprint = run_program("ssh-keygen", {"-l", "-f", path + ".pub"});
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    EXPECT_TRUE(fingerprint->out.starts_with(c.real_bits + " ")) << fingerprint->out;
    // -y derives the public key from the private one, and -P "" works only when the key has no
    // passphrase.
    auto derived = run_program("ssh-keygen", {"-y", "-P", "", "-f", path});
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_TRUE(derived->success()) << derived->err;
    // Dropping the newline at the end of derived's output makes it a prefix of the file's line.
    EXPECT_TRUE(pub.starts_with(derived->out.substr(0, derived->out.size() - 1))) << derived->out;
  }
  // The listing sees what was generated, in its own order, trimmed.
  auto keys = check_ssh_keys();
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ((*keys)["keys"].size(), 3u);
  // Generation made ecdsa second, but the listing puts it last, in its fixed order.
  EXPECT_EQ((*keys)["keys"][2]["type"], "id_ecdsa");
  EXPECT_EQ((*keys)["keys"][2]["publicKeyContent"],
            std::string(read_file(key("id_ecdsa.pub")), 0, read_file(key("id_ecdsa.pub")).size() - 1));
  EXPECT_EQ((*keys)["keys"][2]["size"], "4096 bits");
}

TEST_F(KeyTools, RunsSshKeygenWithExactlyTheseArguments) {
  use_stand_in_keygen();
  make_ssh_dir();
  struct Case {
    std::string type;
    std::optional<std::string> email;
    std::vector<std::string> middle;  // between "-t {type}" and "-f"
  };
  // Only the lowercase "rsa" gets -b 4096. Type and comment reach the program as single arguments,
  // unchanged even with spaces, shell syntax or a leading dash.
  const Case cases[] = {
      {"rsa", std::nullopt, {"-b", "4096", "-C", "vantorel@local"}},
      {"RSA", std::nullopt, {"-C", "vantorel@local"}},
      {"ed25519", "me@example.org", {"-C", "me@example.org"}},
      {"ecdsa", "", {"-C", ""}},
      {"-q x", "a b; $(id)", {"-C", "a b; $(id)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto made = generate_ssh_key(c.type, c.email);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["success"], true);
    std::vector<std::string> expected = {"-t", c.type};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    // Every run ends with -f and the key path, then -N with an empty passphrase.
    expected.insert(expected.end(), {"-f", key("id_" + c.type), "-N", ""});
    EXPECT_EQ(recorded_argv(), expected);
  }
}

TEST_F(KeyTools, UnreadablePublicKeyAfterGenerationGivesEmptyText) {
  // The content is not UTF-8, so the public file cannot be read back as text.
  use_stand_in_keygen("ssh-ed25519 AAAA caf\xE9\n");
  auto made = generate_ssh_key("ed25519", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["success"], true);
  // Generation still answers success, with both public-key fields empty.
  EXPECT_EQ((*made)["publicKey"], "");
  EXPECT_EQ((*made)["publicKeyContent"], "");
}

TEST_F(KeyTools, ExistingKeyIsNeverOverwritten) {
  use_stand_in_keygen();
  // The second home holds a quote and a tab, and the error must show them escaped as \" and \t
  // inside the quoted path.
  const std::pair<std::string, std::string> homes[] = {
      {"plain", "plain"},
      {"we\"ird\tname", "we\\\"ird\\tname"},
  };
  for (const auto& [dir, quoted] : homes) {
    SCOPED_TRACE(dir);
    const std::string home = root_ / dir;
    ::mkdir(home.c_str(), 0755);
    ::mkdir((home + "/.ssh").c_str(), 0700);
    write_file(home + "/.ssh/id_ed25519", "old private");
    write_file(home + "/.ssh/id_ed25519.pub", "old public");
    ScopedEnv env("HOME", home);
    auto made = generate_ssh_key("ed25519", "x@y");
    ASSERT_TRUE(made) << made.error();
    const std::string expected_path = "\"" + root_.path() + "/" + quoted + "/.ssh/id_ed25519\"";
    EXPECT_EQ(*made, (json{{"error", "Key already exists at " + expected_path}, {"success", false}}));
    EXPECT_EQ(read_file(home + "/.ssh/id_ed25519"), "old private");
    EXPECT_EQ(read_file(home + "/.ssh/id_ed25519.pub"), "old public");
  }
  // No argv file after both homes shows the existing key stops the call before ssh-keygen runs.
  EXPECT_EQ(recorded_argv(), std::nullopt) << "ssh-keygen must not run";
}

TEST_F(KeyTools, SecondRealGenerationLeavesTheFirstKeyAlone) {
  auto first = generate_ssh_key("ed25519", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  const std::string priv = read_file(key("id_ed25519")), pub = read_file(key("id_ed25519.pub"));
  auto second = generate_ssh_key("ed25519", "other@host");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (json{{"error", "Key already exists at \"" + key("id_ed25519") + "\""}, {"success", false}}));
  EXPECT_EQ(read_file(key("id_ed25519")), priv);
  EXPECT_EQ(read_file(key("id_ed25519.pub")), pub);
}

TEST_F(KeyTools, TypeSshKeygenRejectsIsAnsweredWithItsOwnText) {
  auto made = generate_ssh_key("bogus", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  // The error is ssh-keygen's own output, CRLF included, in an answer with success false, and no
  // key files are left behind.
  EXPECT_EQ(*made, (json{{"error", "unknown key type bogus\r\n"}, {"success", false}}));
  EXPECT_FALSE(exists(key("id_bogus")));
  EXPECT_FALSE(exists(key("id_bogus.pub")));
}

TEST_F(KeyTools, TypeThatWouldLeaveTheKeyDirectoryIsRefusedBeforeAnythingRuns) {
  use_stand_in_keygen();
  // A '/' or NUL would put id_<type> outside .ssh or cut the name short. Such types are refused
  // before .ssh is made or the program runs.
  const std::pair<std::string, std::string> cases[] = {
      {"../../escaped", R"("../../escaped")"},
      {"rsa/x", R"("rsa/x")"},
      {std::string("rsa\0x", 5), R"("rsa\0x")"},
  };
  for (const auto& [type, quoted] : cases) {
    auto made = generate_ssh_key(type, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, (json{{"error", "Invalid key type " + quoted + ": it must not contain '/' or NUL"},
                           {"success", false}}));
  }
  EXPECT_EQ(recorded_argv(), std::nullopt);
  EXPECT_FALSE(exists(ssh_dir()));
}

TEST_F(KeyTools, MissingKeyDirectoryIsCreatedUnderTheUmask) {
  use_stand_in_keygen();
  // New directories get 0777 minus the umask: 0777 & ~022 = 0755.
  const std::pair<mode_t, mode_t> cases[] = {{022, 0755}, {077, 0700}, {002, 0775}};
  for (const auto& [mask, mode] : cases) {
    TempDir base;
    // The home directory itself is missing too: both are made.
    ScopedEnv env("HOME", base / "new/home");
    testing::ScopedUmask umask(mask);
    auto made = generate_ssh_key("ed25519", std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["success"], true);
    EXPECT_EQ(testing::mode_of(base / "new/home/.ssh"), mode) << std::oct << mask;
    EXPECT_EQ(testing::mode_of(base / "new/home"), mode) << std::oct << mask;
  }
}

TEST_F(KeyTools, MissingPrerequisitesEndTheCallWithAnError) {
  TempDir empty_bin;
  write_file(root_ / "file", "");
  struct Case {
    const char* what;
    std::string home;
    std::string path;
    std::string error;
  };
  // The error is the OS text: with HOME a regular file it is errno 20, and with no ssh-keygen on
  // PATH it is errno 2.
  const Case cases[] = {
      {"home is a file", root_ / "file", std::getenv("PATH"), "Not a directory (os error 20)"},
      {"no ssh-keygen on PATH", home(), empty_bin.path(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv home("HOME", c.home), path("PATH", c.path);
    auto made = generate_ssh_key("ed25519", std::nullopt);
    // These fail the whole Result, unlike the refusals that answer success false.
    ASSERT_FALSE(made) << made->dump();
    EXPECT_EQ(made.error(), c.error);
  }
}

// HOME unset and no account for the user: run in a child as a uid that has
// no passwd entry.
TEST(KeyToolsWithoutHome, BothKeyCommandsReportTheMissingHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a uid without an account";
  uid_t uid = 0;
  // Searches 61000 to 61999 for a uid with no passwd entry. If none is found uid stays 0, which
  // the next assertion rejects.
  for (uid_t candidate = 61000; candidate < 62000; ++candidate) {
    if (::getpwuid(candidate) == nullptr) {
      uid = candidate;
      break;
    }
  }
  ASSERT_NE(uid, 0u);
  // The switch of user happens in the child, so the test process keeps root.
  const auto child = testing::output_of_child([uid]() -> std::string {
    ::unsetenv("HOME");
    // setgid comes first because, once root is dropped by setuid, the group could no longer be
    // changed; the uid is used as the gid too.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return "cannot switch user";
    auto keys = check_ssh_keys();
    auto made = generate_ssh_key("ed25519", std::nullopt);
    return (keys ? "ok:" + keys->dump() : "err:" + keys.error()) + "\n" +
           (made ? "ok:" + made->dump() : "err:" + made.error()) + "\n";
  });
  ASSERT_TRUE(child.exited_cleanly()) << child.wait_status;
  const std::string& report = child.text;
  // With neither HOME nor an account, both commands fail the Result with the same text.
  EXPECT_EQ(report, "err:Could not find home directory\nerr:Could not find home directory\n");
}

class SshCheck : public ::testing::Test {
 protected:
  TempDir bin_;
};

TEST_F(SshCheck, RealClientIsFoundWithItsVersion) {
  auto result = check_ssh_installation();
  ASSERT_EQ(result["installed"], true) << result.dump();
  const std::string path = result["path"], version = result["version"];
  // The reported path must be the one find_on_path picks for "ssh".
  EXPECT_EQ(std::optional(path), find_on_path("ssh"));
  EXPECT_TRUE(version.starts_with("OpenSSH_")) << version;
  EXPECT_FALSE(version.ends_with("\n")) << version;
  EXPECT_EQ(result["platform"], "macos");
  // installed, path, platform and version, and no error key.
  EXPECT_EQ(result.size(), 4u);
}

TEST_F(SshCheck, ClientThatFailsStillCountsAsInstalled) {
  ::mkdir((bin_ / "a").c_str(), 0755);
  ::mkdir((bin_ / "b").c_str(), 0755);
  // a/ssh comes first on PATH but is not executable, so b/ssh must be the one reported.
  write_file(bin_ / "a/ssh", "not executable");
  // stdout is ignored. The version comes from stderr, trimmed of the leading " \n\t" and trailing
  // " \r\n", with the two-byte character inside kept. Exit status 255 still counts as installed.
  write_script(bin_ / "b/ssh",
               "echo ignored\n"
               "printf ' \\n\\tOpenSSH_0.1 stand-in, \\302\\240x \\r\\n' >&2\n"
               "exit 255\n");
  ScopedEnv path("PATH", bin_ / "a" + ":" + bin_ / "b");
  EXPECT_EQ(check_ssh_installation(), (json{{"installed", true},
                                            {"path", bin_ / "b/ssh"},
                                            {"platform", "macos"},
                                            {"version", "OpenSSH_0.1 stand-in, \u00A0x"}}));
}

TEST_F(SshCheck, NoClientOnPath) {
  ScopedEnv path("PATH", bin_.path());
  EXPECT_EQ(check_ssh_installation(),
            (json{{"error", "SSH not found in PATH"}, {"installed", false}, {"platform", "macos"}}));
}

}  // namespace
}  // namespace vantorel::local_tools
