// Remote file operations against the fixture's real sshd. The "remote" file
// system is this machine's, so every effect is checked on disk directly.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "sftp_test_support.hpp"

namespace vantorel::sftp_test {
namespace {

namespace fs = std::filesystem;
using sessions::SftpEntry;

// Keys entries by name so look-ups ignore listing order; emplace keeps the first of any duplicate
// names, so entries that share a name count once.
std::map<std::string, SftpEntry> by_name(const std::vector<SftpEntry>& entries) {
  std::map<std::string, SftpEntry> out;
  for (const auto& e : entries) out.emplace(e.name, e);
  return out;
}

// Names in the order the directory itself yields them, without "." and "..".
std::vector<std::string> local_order(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that cannot be opened yields an empty list, which compares equal to an empty
  // listing.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  // readdir yields entries in the directory's own order, the order that the server's listing is
  // checked against below.
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// lstat describes a link itself, so a dangling link counts as existing and a link's target plays
// no part.
bool exists_no_follow(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Each test gets its own scratch directory on the server, which is this machine, so remote effects
// are checked with local calls.
class SftpOps : public RemoteFiles {
 protected:
  std::string dir = server.scratch_dir();
};

// A tree with every kind of entry the page may meet.
TEST_F(SftpOps, ListingDescribesEachEntryFromItsOwnAttributes) {
  // connect_as registers the session "s" that every call below names.
  connect_as("s");
  const std::string t = dir + "/tree";
  // Seven entries: a directory, a 5-byte file with a fixed time, a hidden file, links to the
  // directory and to the file, a dangling link and a name holding a byte that is not valid UTF-8.
  sh("mkdir " + t + " && cd " + t + " && mkdir sub && printf hello > file.txt && touch -d @1700000000 file.txt" +
     " && touch .hidden && ln -s sub link_dir && ln -s file.txt link_file && ln -s nowhere dangling" +
     " && touch \"$(printf 'bad\\377name')\"");

  auto listed = run(rt, manager.sftp_list_dir("s", t));
  ASSERT_TRUE(listed) << listed.error();
  // Seven means "." and ".." are left out and each link appears once, as itself.
  ASSERT_EQ(listed->size(), 7u);
  auto entries = by_name(*listed);

  EXPECT_EQ(entries.at("file.txt").to_json().dump(),
            R"({"isDir":false,"modified":1700000000,"name":"file.txt","path":")" + t + R"(/file.txt","size":5})");

  struct Case {
    std::string name;
    bool is_dir;
  };
  // Symbolic links are described as links, never by their targets.
  for (const Case& c : std::vector<Case>{
           {"sub", true}, {".hidden", false}, {"link_dir", false}, {"link_file", false}, {"dangling", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(entries.contains(c.name));
    const SftpEntry& e = entries.at(c.name);
    // link_dir reports is_dir false though its target is a directory; size and time are matched
    // against lstat of the path, so they are the link's own values.
    EXPECT_EQ(e.is_dir, c.is_dir);
    EXPECT_EQ(e.path, t + "/" + c.name);
    struct stat st;
    ASSERT_EQ(lstat((t + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(e.size, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(e.modified, static_cast<std::uint64_t>(st.st_mtime));
  }
  // The name that is not UTF-8 is still listed, with empty texts.
  ASSERT_TRUE(entries.contains(""));
  // The non-UTF-8 entry comes back with an empty name, which is the key by_name gave it.
  EXPECT_EQ(entries.at("").path, "");
  EXPECT_FALSE(entries.at("").is_dir);
}

// The name is appended after one "/" unless the path already ends in one, and nothing else is
// normalized: "dir/d/" gives "dir/d/f", "dir//d//" gives "dir//d//f", ".." stays in place and a
// relative path stays relative.
TEST_F(SftpOps, ListingJoinsTheRequestedPathAsGiven) {
  connect_as("s");
  sh("mkdir " + dir + "/d && touch " + dir + "/d/f");
  const std::string rel = fs::path(dir).filename().string() + "/d";  // relative to the test user's home
  struct Case {
    std::string path;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {dir + "/d", dir + "/d/f"},
           {dir + "/d/", dir + "/d/f"},
           {dir + "//d//", dir + "//d//f"},
           {rel, rel + "/f"},
           {dir + "/d/../d", dir + "/d/../d/f"},
       }) {
    SCOPED_TRACE(c.path);
    auto listed = run(rt, manager.sftp_list_dir("s", c.path));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().path, c.expected);
    EXPECT_EQ(listed->front().name, "f");
  }
}

TEST_F(SftpOps, ListingRootAndEmptyPath) {
  connect_as("s");
  auto root = run(rt, manager.sftp_list_dir("s", "/"));
  ASSERT_TRUE(root) << root.error();
  // The count is compared with the local readdir of "/", which also counts entries that may come
  // back with empty names.
  EXPECT_EQ(root->size(), local_order("/").size());
  for (const auto& e : *root) {
    // An entry with an empty name also has an empty path, so only named ones are checked; "/" plus
    // the name shows the root gets no doubled slash.
    if (!e.name.empty()) {
      EXPECT_EQ(e.path, "/" + e.name);
    }
  }

  // "" goes to the server unchanged (not made "." or the home directory);
  // OpenSSH's server refuses to open it.
  auto empty = run(rt, manager.sftp_list_dir("s", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "[SFTP(2)] no such file");
}

// The scratch directory starts empty, so the listing must be an empty vector, not a failure.
TEST_F(SftpOps, EmptyDirectoryListsNothing) {
  connect_as("s");
  auto listed = run(rt, manager.sftp_list_dir("s", dir));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

// Names of the longest length the file system allows are read whole.
TEST_F(SftpOps, LongNamesAreReadWhole) {
  connect_as("s");
  // Lengths in bytes: 127 and 128 on either side of a power of two, 255, and 253 ASCII bytes plus
  // a two-byte é, also 255.
  const std::vector<std::string> names = {std::string(127, 'a'), std::string(128, 'b'), std::string(255, 'c'),
                                          std::string(253, 'd') + "\xc3\xa9"};
  std::string cmd = "cd " + dir;
  // sh_quote keeps each name a single shell word.
  for (const auto& n : names) cmd += " && touch " + sh_quote(n);
  sh(cmd);
  auto listed = run(rt, manager.sftp_list_dir("s", dir));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> got;
  for (const auto& e : *listed) got.push_back(e.name);
  // Both sides are sorted, since only completeness is checked here.
  std::ranges::sort(got);
  auto want = names;
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
}

TEST_F(SftpOps, TwentyThousandEntriesInTheServersOrder) {
  connect_as("s");
  // seq prints entry-00000 through entry-19999, 20000 names in all.
  sh("cd " + dir + " && seq -f 'entry-%05g' 0 19999 | xargs touch");
  auto listed = run(rt, manager.sftp_list_dir("s", dir));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> got;
  got.reserve(listed->size());
  for (const auto& e : *listed) got.push_back(e.name);
  // Exact equality with readdir's order shows the listing keeps the server's order across all its
  // reads and drops or repeats nothing.
  EXPECT_EQ(got, local_order(dir));
  EXPECT_EQ(got.size(), 20000u);
}

TEST_F(SftpOps, ListingFailuresCarryTheServersStatus) {
  connect_as("s");
  sh("touch " + dir + "/file && mkdir " + dir + "/locked && touch " + dir + "/locked/x && chmod 000 " + dir +
     "/locked");
  struct Case {
    std::string path;
    std::string error;
  };
  // A regular file opened as a directory answers no such file, the unreadable directory permission
  // denied, and a NUL anywhere, even as the whole path, the session layer's refusal.
  for (const Case& c : std::vector<Case>{
           {dir + "/file", "[SFTP(2)] no such file"},
           {dir + "/missing", "[SFTP(2)] no such file"},
           {dir + "/locked", "[SFTP(3)] permission denied"},
           {dir + std::string("\0x", 2), "[Session(-34)] path provided contains a 0 byte"},
           {std::string("\0", 1), "[Session(-34)] path provided contains a 0 byte"},
       }) {
    SCOPED_TRACE(c.path);
    auto listed = run(rt, manager.sftp_list_dir("s", c.path));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.error);
  }
  // chmod 000 took away the rights to read and enter locked; they are given back before the test
  // ends.
  sh("chmod 755 " + dir + "/locked");
}

TEST_F(SftpOps, CreateDirectory) {
  connect_as("s");
  auto made = run(rt, manager.sftp_create_dir("s", dir + "/new"));
  ASSERT_TRUE(made) << made.error();
  struct stat st;
  ASSERT_EQ(stat((dir + "/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission and special bits are compared with 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  struct Case {
    std::string path;
    std::string error;
  };
  // Creating the same path again, creating under a missing parent and a path holding a NUL each
  // fail with the text shown.
  for (const Case& c : std::vector<Case>{
           {dir + "/new", "[SFTP(4)] failure"},
           {dir + "/no/parent", "[SFTP(2)] no such file"},
           {dir + std::string("/a\0b", 4), "[Session(-34)] path provided contains a 0 byte"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = run(rt, manager.sftp_create_dir("s", c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The missing parent was not created along the way, and the NUL case made nothing at its prefix
  // "a".
  EXPECT_FALSE(fs::exists(dir + "/no"));
  EXPECT_FALSE(fs::exists(dir + "/a"));
}

TEST_F(SftpOps, Rename) {
  connect_as("s");
  sh("cd " + dir + " && printf one > a && printf two > b && mkdir d");
  // a holds "one", 3 bytes, and moves into d under a new name.
  auto moved = run(rt, manager.sftp_rename("s", dir + "/a", dir + "/d/a2"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(dir + "/a"));
  EXPECT_EQ(fs::file_size(dir + "/d/a2"), 3u);

  struct Case {
    std::string from, to, error;
  };
  // Each failure leaves both files in place; the checks after the loop rely on b still holding
  // "two" and a2 "one", 3 bytes each.
  for (const Case& c : std::vector<Case>{
           // The server keeps an existing target.
           {dir + "/b", dir + "/d/a2", "[SFTP(4)] failure"},
           {dir + "/missing", dir + "/x", "[SFTP(2)] no such file"},
           {dir + "/b", dir + "/no/parent", "[SFTP(2)] no such file"},
           {dir + std::string("/b\0", 3), dir + "/x", "[Session(-34)] path provided contains a 0 byte"},
           {dir + "/b", dir + std::string("/x\0", 3), "[Session(-34)] path provided contains a 0 byte"},
       }) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto r = run(rt, manager.sftp_rename("s", c.from, c.to));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(fs::file_size(dir + "/b"), 3u);
  EXPECT_EQ(fs::file_size(dir + "/d/a2"), 3u);
  EXPECT_FALSE(fs::exists(dir + "/x"));
}

// The kind of removal follows what the path names on the server.
TEST_F(SftpOps, DeleteFollowsTheRemoteObject) {
  connect_as("s");
  sh("cd " + dir + " && touch file && mkdir empty full target && touch full/keep target/inside && printf x > t" +
     " && ln -s target link_dir && ln -s t link_file && ln -s nowhere dangling");
  struct Case {
    std::string name;
    std::string error;                // "" when the removal succeeds
    std::vector<std::string> gone;    // paths that no longer exist afterwards
    std::vector<std::string> stayed;  // paths that are still there
  };
  // file and empty go; full fails and keeps its content; link_dir fails as missing while its
  // target's content stays; link_file removes only the link and t stays; dangling fails as
  // missing, since its target does not exist.
  for (const Case& c : std::vector<Case>{
           {"file", "", {"file"}, {}},
           {"empty", "", {"empty"}, {}},
           {"full", "[SFTP(4)] failure", {}, {"full", "full/keep"}},
           // rmdir on the link's own path: the server refuses, the target is untouched
           {"link_dir", "[SFTP(2)] no such file", {}, {"link_dir", "target/inside"}},
           {"link_file", "", {"link_file"}, {"t"}},
           {"dangling", "[SFTP(2)] no such file", {}, {"dangling"}},
           {"missing", "[SFTP(2)] no such file", {}, {}},
       }) {
    SCOPED_TRACE(c.name);
    auto r = run(rt, manager.sftp_delete("s", dir + "/" + c.name));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // exists_no_follow checks links themselves, so a removed link is told apart from a kept
    // target.
    for (const auto& p : c.gone) EXPECT_FALSE(exists_no_follow(dir + "/" + p)) << p;
    for (const auto& p : c.stayed) EXPECT_TRUE(exists_no_follow(dir + "/" + p)) << p;
  }
  // The NUL is the last of six bytes, after the name of a file that existed, and the path is still
  // refused.
  auto nul = run(rt, manager.sftp_delete("s", dir + std::string("/file\0", 6)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "[Session(-34)] path provided contains a 0 byte");
}

// Names that a shell or a parser would treat specially travel byte for byte.
TEST_F(SftpOps, AwkwardNamesRoundTrip) {
  connect_as("s");
  // Each name is created, listed, renamed and removed in turn, so the scratch directory is empty
  // again at the end of each pass.
  for (const std::string name : {"with\nnewline", "single'quote", "double\"quote", "back\\slash", "$(touch pwned)",
                                 "semi;colon", " leading space", "trailing space ", "~", "-dash", "*"}) {
    SCOPED_TRACE(name);
    const std::string p = dir + "/" + name;
    auto made = run(rt, manager.sftp_create_dir("s", p));
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(p));

    auto listed = run(rt, manager.sftp_list_dir("s", dir));
    ASSERT_TRUE(listed) << listed.error();
    // A single entry shows the name arrived as one name, neither split nor joined with another.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, name);
    EXPECT_EQ(listed->front().path, p);
    EXPECT_TRUE(listed->front().is_dir);

    auto moved = run(rt, manager.sftp_rename("s", p, p + "2"));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(fs::is_directory(p + "2"));
    auto removed = run(rt, manager.sftp_delete("s", p + "2"));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(local_order(dir).empty());
  }
  // Checks that the command substitution in one name left no pwned file beside the scratch
  // directory.
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "pwned"));
}

TEST_F(SftpOps, VeryLongPathsFailAndTheConnectionGoesOn) {
  connect_as("s");
  // deep grows by nine bytes a step until it reaches 5000: 556 steps, 5004 bytes.
  std::string deep;
  while (deep.size() < 5000) deep += "/abcdefgh";
  struct Case {
    std::string label;
    std::function<Status()> call;
    std::string error_prefix;
  };
  // Each case is checked only by the prefix of its error: a server status for the long paths and
  // the 4096-byte component, a session error once the message is too large.
  for (const Case& c : std::vector<Case>{
           {"list",
            [&]() -> Status {
              auto r = run(rt, manager.sftp_list_dir("s", dir + deep));
              if (!r) return fail(r.error());
              return {};
            },
            "[SFTP("},
           {"create", [&] { return run(rt, manager.sftp_create_dir("s", dir + deep)); }, "[SFTP("},
           {"rename", [&] { return run(rt, manager.sftp_rename("s", dir + deep, dir + deep + "x")); }, "[SFTP("},
           {"delete", [&] { return run(rt, manager.sftp_delete("s", dir + deep)); }, "[SFTP("},
           {"long component",
            [&] { return run(rt, manager.sftp_create_dir("s", dir + "/" + std::string(4096, 'n'))); }, "[SFTP("},
           // Larger than any SFTP message the server accepts: it drops the
           // channel, the connection itself stays usable.
           {"past the message limit",
            [&] { return run(rt, manager.sftp_create_dir("s", dir + "/" + std::string(300000, 'n'))); },
            "[Session(-"},
       }) {
    SCOPED_TRACE(c.label);
    Status r = c.call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    // After every failure the same session still lists the scratch directory, so no case broke the
    // connection.
    auto after = run(rt, manager.sftp_list_dir("s", dir));
    EXPECT_TRUE(after) << after.error();
  }
}

// One call of each operation, for the tables that apply to all four alike.
std::vector<std::pair<std::string, std::function<Status(Runtime&, SessionManager&, const std::string&)>>> all_ops(
    const std::string& dir) {
  // Create names its directory after the id, so a stray directory would show which id was served;
  // rename and delete target a missing path, so they fail even when a connection serves them.
  return {
      {"list",
       [dir](Runtime& rt, SessionManager& m, const std::string& id) -> Status {
         auto r = run(rt, m.sftp_list_dir(id, dir));
         if (!r) return fail(r.error());
         return {};
       }},
      {"create", [dir](Runtime& rt, SessionManager& m,
                       const std::string& id) { return run(rt, m.sftp_create_dir(id, dir + "/made-" + id)); }},
      {"rename",
       [dir](Runtime& rt, SessionManager& m, const std::string& id) {
         return run(rt, m.sftp_rename(id, dir + "/missing", dir + "/other"));
       }},
      {"delete", [dir](Runtime& rt, SessionManager& m,
                       const std::string& id) { return run(rt, m.sftp_delete(id, dir + "/missing")); }},
  };
}

// Only "main-connection" and "other_sftp" exist: "s", "S" and "s " match no entry exactly,
// "other_sftp_sftp" would be the file connection of "other_sftp", and "other_aux" names no entry.
TEST_F(SftpOps, SessionNotFoundWithoutEntryOrFileConnection) {
  connect_as("main-connection");
  connect_as("other_sftp");
  for (const auto& [label, op] : all_ops(dir)) {
    for (const std::string id : {"s", "S", "s ", "other_sftp_sftp", "other_aux"}) {
      SCOPED_TRACE(label + " " + id);
      Status r = op(rt, manager, id);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Session not found");
    }
  }
  EXPECT_FALSE(fs::exists(dir + "/made-s"));
}

TEST_F(SftpOps, PoisonedConnectionRefusesEveryOperation) {
  SharedSession s = connect_as("s");
  connect_as("healthy");
  // The poison is set on "s" alone; "healthy" is a separate connection that shows it stays on that
  // one entry.
  s->poison();
  for (const auto& [label, op] : all_ops(dir)) {
    SCOPED_TRACE(label);
    Status r = op(rt, manager, "s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Poison");
  }
  EXPECT_FALSE(fs::exists(dir + "/made-s"));
  // The poisoned entry is kept, not removed, and the other connection still works.
  EXPECT_TRUE(registered("s"));
  EXPECT_TRUE(run(rt, manager.sftp_create_dir("healthy", dir + "/ok")));
  EXPECT_TRUE(fs::is_directory(dir + "/ok"));
}

// Each operation takes its own reference to the connection and gives back
// exactly that one, whether it succeeds or fails.
TEST_F(SftpOps, OperationsGiveBackTheirReferenceToTheConnection) {
  SharedSession s = connect_as("s");
  // The count taken after connecting, which includes this test's own copy.
  const long before = s.use_count();
  for (const auto& [label, op] : all_ops(dir)) {
    SCOPED_TRACE(label);
    op(rt, manager, "s");
    // Checked after each call, the failing ones included, as rename and delete on missing paths
    // always fail here.
    EXPECT_EQ(s.use_count(), before);
  }
  auto info = run(rt, manager.get_connection_info("s"));
  ASSERT_TRUE(info) << info.error();
  // A call that is not a file operation also gives back its reference.
  EXPECT_EQ(s.use_count(), before);
}

// A dedicated file connection keeps file work going while the main one is
// busy; without it, file work waits for the main connection.
TEST_F(SftpOps, FileConnectionIsPreferredOverABusyMainConnection) {
  SharedSession main = connect_as("s");
  connect_as("s_sftp");
  // lone has no file connection, so its file work can only go through its main connection.
  SharedSession lone = connect_as("lone");

  {
    // While this scope holds the main connection's lock, listing on "s" still succeeds, since it
    // goes through s_sftp.
    auto busy = main->lock();
    auto listed = run(rt, manager.sftp_list_dir("s", dir));
    EXPECT_TRUE(listed) << listed.error();
  }

  std::future<Result<std::vector<SftpEntry>>> waiting;
  {
    auto busy = lone->lock();
    // testing::start runs the call without waiting for it; 300 ms without an answer shows it waits
    // on lone's lock.
    waiting = testing::start(rt, manager.sftp_list_dir("lone", dir));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  }
  // The lock was released when the scope ended, so the waiting listing now completes.
  auto listed = waiting.get();
  EXPECT_TRUE(listed) << listed.error();
}

// A remote command holds the main connection for as long as it runs; the
// session's file connection lists meanwhile.
TEST_F(SftpOps, ListingGoesOnDuringALongRemoteCommand) {
  // Connecting through the manager also registers "s_sftp" beside "s", which the next assertion
  // checks.
  auto connected = run(
      rt, manager.connect("s", {server.host(), server.port(), server.user(), server.keys().ed25519, std::nullopt}));
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(registered("s_sftp"));
  const std::string started = dir + "/started", release = dir + "/release";
  // The command marks its start, then loops until the release file exists, holding the main
  // connection meanwhile.
  auto command = testing::start(
      rt, manager.execute_command("s", "touch " + started + "; while [ ! -e " + release + " ]; do sleep 0.05; done"));
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto listed = run(rt, manager.sftp_list_dir("s", dir));
  ASSERT_TRUE(listed) << listed.error();
  // One entry, started, since release does not exist yet.
  EXPECT_EQ(listed->size(), 1u);
  // The command is still running after the listing has answered.
  EXPECT_EQ(command.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  sh("touch " + release);
  auto done = command.get();
  EXPECT_TRUE(done) << done.error();
}

// Only the file connection of an id whose own entry is missing.
TEST_F(SftpOps, FileConnectionAloneServesItsId) {
  // No "x" entry exists; the listing on "x" goes through "x_sftp" alone.
  connect_as("x_sftp");
  auto listed = run(rt, manager.sftp_list_dir("x", dir));
  EXPECT_TRUE(listed) << listed.error();
}

TEST_F(SftpOps, ServerGoneAwayFailsCleanlyAndOthersGoOn) {
  // Pids of the server's connection processes before and after one connect; the one that is new
  // belongs to "dead".
  auto before = server.connection_pids();
  connect_as("dead");
  auto after = server.connection_pids();
  connect_as("alive");
  std::vector<pid_t> mine;
  for (pid_t p : after)
    if (std::ranges::find(before, p) == before.end()) mine.push_back(p);
  ASSERT_EQ(mine.size(), 1u);
  // SIGKILL ends that process with no goodbye on the link, and the pause gives the closed link
  // time to show.
  ASSERT_EQ(kill(mine.front(), SIGKILL), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  for (const auto& [label, op] : all_ops(dir)) {
    SCOPED_TRACE(label);
    // Each operation fails with a session error, and the entry stays registered.
    Status r = op(rt, manager, "dead");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("[Session(-")) << r.error();
    EXPECT_TRUE(registered("dead"));
  }
  // The other connection is unaffected.
  auto listed = run(rt, manager.sftp_list_dir("alive", dir));
  EXPECT_TRUE(listed) << listed.error();
}

}  // namespace
}  // namespace vantorel::sftp_test
