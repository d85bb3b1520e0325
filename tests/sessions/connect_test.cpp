// Opening connections against a real OpenSSH sshd on 127.0.0.1: the three
// authentication routes, the host-key policy, the two connections of a
// session, and the failures, each of which must leave no socket, thread or
// registry change behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "fixtures/forked_child.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/process_counts.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/sessions.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sessions::SessionManager;
using sessions::SharedSession;
using testing::SshServer;

using vantorel::testing::fd_count;
using vantorel::testing::LogCapture;
using vantorel::testing::run;
using vantorel::testing::ScopedEnv;
using vantorel::testing::TempDir;
using vantorel::testing::thread_count;

using vantorel::testing::read_file;
using vantorel::testing::write_file;

// With no newline, find gives npos and the whole string comes back.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// "type base64" of a public-key file.
std::string pub_key(const std::string& path) {
  std::string line = first_line(read_file(path));
  // Cuts at the second space, dropping the comment: "type base64 comment" becomes "type base64",
  // and a line with one space stays whole.
  auto sp = line.find(' ', line.find(' ') + 1);
  return sp == std::string::npos ? line : line.substr(0, sp);
}

// An ssh-agent of the test's own, holding the given keys in that order.
class Agent {
 public:
  // The child leads its own process group, sends its output to /dev/null and runs ssh-agent in the
  // foreground (-D) on a socket in the temp directory, exiting 127 if exec fails. The parent waits
  // up to 500 × 10 ms for the socket to appear, then adds the keys in the given order with
  // ssh-add; order matters because the agent route below offers only the first identity.
  explicit Agent(const std::vector<std::string>& keys) {
    socket_ = dir_ / "agent.sock";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      execlp("ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    for (const auto& k : keys) {
      std::string cmd = "SSH_AUTH_SOCK='" + socket_ + "' ssh-add -q '" + k + "' 2>/dev/null";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  // The destructor body runs before dir_ is destroyed, so the agent is killed and reaped before
  // its socket's directory is removed.
  ~Agent() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& socket() const { return socket_; }

 private:
  TempDir dir_{"vantorel-agent"};
  std::string socket_;
  pid_t pid_ = -1;
};

// Runs fn in a child process and hands back what it returned. The child may
// change its mounts, ids or environment without touching the test process.
std::string in_child(const std::function<std::string()>& fn) {
  // A child that did not exit cleanly yields "child died", which no expected text equals.
  const testing::ChildOutput out = testing::output_of_child(fn);
  return out.exited_cleanly() ? out.text : "child died";
}

// In a child: its own view of /etc/hosts and /etc/resolv.conf (the resolver
// then asks only 127.0.0.1, where nothing answers).
bool private_resolver(const std::string& hosts) {
  // A new mount namespace with / remounted recursively private keeps the bind mounts below out of
  // the test process's view.
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The mounts keep the files after the directory is gone.
  const TempDir dir("vantorel-resolv");
  write_file(dir / "hosts", hosts);
  write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
  return mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
         mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Registry keys and the connections they point to.
std::map<std::string, const void*> snapshot(Runtime& rt, SessionManager& m) {
  // Runs a coroutine on the runtime that locks the registry and copies each key with its entry's
  // address, so later comparisons tell a replaced entry from a kept one.
  return run(rt, [&]() -> Task<std::map<std::string, const void*>> {
    std::map<std::string, const void*> out;
    auto map = co_await m.sessions().lock();
    for (auto& [k, v] : *map) out[k] = v.get();
    co_return out;
  }());
}

SharedSession entry(Runtime& rt, SessionManager& m, const std::string& id) { return testing::registered(m, rt, id); }

class Connect : public ::testing::Test {
 protected:
  // Starts the shared sshd once, before the suite's first case runs.
  static void SetUpTestSuite() { SshServer::shared(); }

  // Case tables call SetUp again per case to reset ~/.ssh, leaving it empty with mode 0700.
  void SetUp() override {
    // Each case starts with an empty ~/.ssh of its own.
    fs::remove_all(ssh_dir());
    fs::create_directories(ssh_dir());
    fs::permissions(ssh_dir(), fs::perms::owner_all);
  }

  SshServer& srv() { return SshServer::shared(); }
  fs::path ssh_dir() { return fs::path(srv().home()) / ".ssh"; }
  fs::path known_hosts() { return ssh_dir() / "known_hosts"; }
  // A non-default port takes the bracketed "[host]:port" form, followed by "type base64".
  std::string host_entry(std::uint16_t port, const std::string& key) {
    return "[127.0.0.1]:" + std::to_string(port) + " " + key + "\n";
  }
  // A copy of a private key in ~/.ssh under a default name (no .pub).
  void install_default_key(const std::string& from, const std::string& name) {
    // Mode 0600 as for a private key; overwriting lets a case install over a leftover file.
    fs::copy_file(from, ssh_dir() / name, fs::copy_options::overwrite_existing);
    fs::permissions(ssh_dir() / name, fs::perms::owner_read | fs::perms::owner_write);
  }

  Result<sessions::Connected> sync(std::optional<std::string> key, std::optional<std::string> password,
                                   std::uint16_t port = 0, std::string host = "127.0.0.1") {
    // A port of 0 stands for the shared server's port; connect_sync runs without the runtime.
    return SessionManager::connect_sync({host, port ? port : srv().port(), srv().user(), key, password});
  }

  Runtime rt{2};
};

// --- authentication routes ----------------------------------------------------

TEST_F(Connect, KeyFileAndPasswordRoutes) {
  const auto& k = srv().keys();
  // A copy of the ed25519 key with no .pub beside it, so the public half must come from the
  // private file.
  const fs::path nopub = ssh_dir() / "copied_key";
  fs::copy_file(k.ed25519, nopub);
  const std::string pw = srv().password();
  const std::string missing = (ssh_dir() / "no_such_key").string();
  struct Case {
    std::string name;
    std::optional<std::string> key, password;
    std::string error;  // empty: must succeed
  };
  // clang-format off
  const Case cases[] = {
      {"ed25519", k.ed25519, std::nullopt, ""},
      {"rsa 4096", k.rsa, std::nullopt, ""},
      {"ecdsa", k.ecdsa, std::nullopt, ""},
      {"key without .pub", nopub.string(), std::nullopt, ""},
      {"key wins over a good password", k.ed25519, "wrong", ""},
      {"refused key, good password unused", k.unauthorized, pw,
       "Key File Authentication failed (" + k.unauthorized +
           "): [Session(-18)] Username/PublicKey combination invalid"},
      {"passphrase-protected key", k.encrypted, std::nullopt,
       "Key File Authentication failed (" + k.encrypted +
           "): [Session(-19)] Callback returned error"},
      {"empty key path", "", pw,
       "Key File Authentication failed (): [Session(-16)] Unable to extract public key from private key file: Unable to open private key file"},
      {"missing key file", missing, std::nullopt,
       "Key File Authentication failed (" + missing +
           "): [Session(-16)] Unable to extract public key from private key file: Unable to open private key file"},
      {"password", std::nullopt, pw, ""},
      {"wrong password", std::nullopt, "wrong",
       "Password Authentication failed: [Session(-18)] Authentication failed (username/password)"},
      {"empty password", std::nullopt, "",
       "Password Authentication failed: [Session(-18)] Authentication failed (username/password)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture lines;
    auto r = sync(c.key, c.password);
    EXPECT_TRUE(lines.lines().empty()) << "these routes print nothing";
    // Failure cases compare the whole message, libssh2 codes included.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    // key_path_used echoes the given key and stays empty on the password route.
    EXPECT_EQ(r->key_path_used, c.key);
    LIBSSH2_SESSION* s = r->connection.session();
    // A successful connection is authenticated and blocking, with a 30000 ms libssh2 time-out, 30
    // s socket receive and send time-outs and TCP_NODELAY set.
    EXPECT_EQ(libssh2_userauth_authenticated(s), 1);
    EXPECT_EQ(libssh2_session_get_blocking(s), 1);
    EXPECT_EQ(libssh2_session_get_timeout(s), 30000);
    timeval rcv{}, snd{};
    // len is shared: both timevals have the same size, and it is reset before the int option is
    // read.
    socklen_t len = sizeof rcv;
    getsockopt(r->connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
    getsockopt(r->connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
    EXPECT_EQ(rcv.tv_sec, 30);
    EXPECT_EQ(snd.tv_sec, 30);
    int nodelay = 0;
    len = sizeof nodelay;
    getsockopt(r->connection.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
  }
}

// With neither key nor password the agent is tried, then id_rsa, id_ed25519, id_ecdsa and id_dsa
// in that order; each step is logged, but only the agent's failure enters the final error list.
TEST_F(Connect, AgentRouteAndDefaultKeyFiles) {
  const auto& k = srv().keys();
  const std::string user = srv().user();
  const std::string dir = ssh_dir().string();
  const std::string attempting = "[Auth] Attempting SSH agent authentication for user: " + user;
  const std::string fallback = "[Auth] Falling back to key file authentication...";
  const std::string no_agent = "Agent: [Session(-42)] failed connecting with agent";
  auto not_found = [&](const char* n) { return "[Auth] Key file not found: " + dir + "/" + n; };

  Agent empty_agent({});
  Agent refused_first({k.unauthorized, k.ed25519});
  // A socket path that does not exist, so connecting to the agent fails with -42.
  const std::string unreachable = dir + "/no-agent.sock";

  struct Case {
    std::string name;
    std::string agent_socket;
    std::vector<std::pair<std::string, std::string>> default_keys;  // source, name
    std::optional<std::string> used;                                // on success
    std::vector<std::string> lines;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {"agent holds an authorized key", srv().agent_socket(), {}, std::nullopt,
       {attempting, "[Auth] ✓ SSH agent authentication succeeded"}, ""},
      {"no agent, no key files", unreachable, {}, std::nullopt,
       {attempting, "[Auth] ✗ SSH agent authentication failed: " + no_agent, fallback, not_found("id_rsa"),
        not_found("id_ed25519"), not_found("id_ecdsa"), not_found("id_dsa")},
       "No Auth method succeeded. Errors: [\"" + no_agent + "\"]"},
      {"no agent, third default key works", unreachable, {{k.ecdsa, "id_ecdsa"}}, dir + "/id_ecdsa",
       {attempting, "[Auth] ✗ SSH agent authentication failed: " + no_agent, fallback, not_found("id_rsa"),
        not_found("id_ed25519"), "[Auth] Trying key file: " + dir + "/id_ecdsa",
        "[Auth] ✓ Key file authentication succeeded with: id_ecdsa"},
       ""},
      {"refused default keys are printed, not listed", unreachable,
       {{k.unauthorized, "id_rsa"}, {k.encrypted, "id_ed25519"}}, std::nullopt,
       {attempting, "[Auth] ✗ SSH agent authentication failed: " + no_agent, fallback,
        "[Auth] Trying key file: " + dir + "/id_rsa",
        "[Auth] ✗ Key file id_rsa failed: [Session(-18)] Username/PublicKey combination invalid",
        "[Auth] Trying key file: " + dir + "/id_ed25519",
        "[Auth] ✗ Key file id_ed25519 failed: [Session(-16)] Unable to extract public key from private key file: "
        "Wrong passphrase or invalid/unrecognized private key file format",
        not_found("id_ecdsa"), not_found("id_dsa")},
       "No Auth method succeeded. Errors: [\"" + no_agent + "\"]"},
      {"empty agent", empty_agent.socket(), {}, std::nullopt,
       {attempting, "[Auth] ✗ SSH agent authentication failed: Agent: [Session(-34)] no identities found in the ssh agent",
        fallback, not_found("id_rsa"), not_found("id_ed25519"), not_found("id_ecdsa"), not_found("id_dsa")},
       "No Auth method succeeded. Errors: [\"Agent: [Session(-34)] no identities found in the ssh agent\"]"},
      // Only the first identity is offered; the authorized second one is not.
      {"agent's first identity refused", refused_first.socket(), {{k.rsa, "id_rsa"}}, dir + "/id_rsa",
       {attempting,
        "[Auth] ✗ SSH agent authentication failed: Agent: [Session(-18)] Username/PublicKey combination invalid",
        fallback, "[Auth] Trying key file: " + dir + "/id_rsa", "[Auth] ✓ Key file authentication succeeded with: id_rsa"},
       ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets ~/.ssh so keys installed for one case do not reach the next.
    SetUp();
    for (const auto& [from, name] : c.default_keys) install_default_key(from, name);
    // ScopedEnv points SSH_AUTH_SOCK at the case's agent for this iteration only.
    ScopedEnv sock("SSH_AUTH_SOCK", c.agent_socket.c_str());
    LogCapture lines;
    auto r = sync(std::nullopt, std::nullopt);
    // The whole log sequence is compared, so order and count of notes both matter.
    EXPECT_EQ(lines.lines(), c.lines);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->key_path_used, c.used);
    }
  }
}

TEST_F(Connect, NoHomeDirectoryEndsTheNotes) {
  // A user id without an account entry and no HOME: no home can be found.
  const std::uint16_t port = srv().port();
  const std::string user = srv().user();
  // The id changes happen in a child, since after setuid the test process could not get its ids
  // back.
  std::string out = in_child([&] {
    unsetenv("HOME");
    setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
    // setgid goes first because once the user id is dropped the group can no longer be changed.
    if (setgid(64999) != 0 || setuid(64999) != 0) return std::string("setuid failed");
    LogCapture lines;
    auto r = SessionManager::connect_sync({"127.0.0.1", port, user, std::nullopt, std::nullopt});
    std::string text = r ? "connected" : r.error();
    for (auto& l : lines.lines()) text += "\n" + l;
    return text;
  });
  // After the fallback note no key file is tried: the missing home ends the notes and adds "Home
  // dir not found" to the error list after the agent's error.
  EXPECT_EQ(out,
            "No Auth method succeeded. Errors: [\"Agent: [Session(-42)] failed connecting with agent\", \"Home dir "
            "not found\"]\n"
            "[Auth] Attempting SSH agent authentication for user: " +
                user +
                "\n"
                "[Auth] ✗ SSH agent authentication failed: Agent: [Session(-42)] failed connecting with agent\n"
                "[Auth] Falling back to key file authentication...");
}

// --- host keys ------------------------------------------------------------------

TEST_F(Connect, UnknownHostIsRecordedAndOpenSshAcceptsTheFile) {
  ASSERT_FALSE(fs::exists(known_hosts()));
  // Removing ~/.ssh checks that connecting creates it 0700 and known_hosts 0600, as asserted
  // below.
  fs::remove_all(ssh_dir());  // ~/.ssh itself is created too
  auto r = sync(std::nullopt, srv().password());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(known_hosts()), host_entry(srv().port(), srv().host_key_line()));
  EXPECT_EQ(fs::status(ssh_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(known_hosts()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // OpenSSH's own client, with strict checking and only this file, must accept the host, which
  // proves the recorded line is in its format; exit status 0 is success.
  const std::string ssh = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile='" +
                          known_hosts().string() + "' -o IdentitiesOnly=yes -i '" + srv().keys().ed25519 + "' -p " +
                          std::to_string(srv().port()) + " " + srv().user() + "@127.0.0.1 true </dev/null 2>&1";
  EXPECT_EQ(std::system(ssh.c_str()), 0) << ssh;
}

TEST_F(Connect, RecordedKeysAreMatchedTheOpenSshWay) {
  const std::uint16_t port = srv().port();
  const std::string key = srv().host_key_line();
  // The public half of the refused key serves as a key that is not the server's.
  const std::string other = pub_key(srv().keys().unauthorized + ".pub");
  const std::string entry = host_entry(port, key);
  struct Case {
    std::string name;
    std::string file;
    bool hash;          // run ssh-keygen -H over it first
    std::string after;  // expected content afterwards; empty: unchanged
  };
  // clang-format off
  const Case cases[] = {
      {"plain entry", entry, false, ""},
      {"entry among others", "a.example ssh-ed25519 " + other.substr(12) + "\n" + entry, false, ""},
      {"hashed entry", entry, true, ""},
      {"port entry beside a bare entry with another key",
       "127.0.0.1 " + other + "\n" + entry, false, ""},
      {"bare entry does not count for another port", "127.0.0.1 " + other + "\n", false,
       "127.0.0.1 " + other + "\n" + entry},
      {"junk, markers, no final newline",
       "this is junk\n@cert-authority *.example " + other + "\n@bogus x y z\n|1|bad|hash " + other + "\n" +
           first_line(entry),
       false, ""},
      {"junk and no final newline, host unknown", "junk line\n@revoked other.example " + other, false,
       "junk line\n@revoked other.example " + other + "\n" + entry},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(known_hosts(), c.file);
    if (c.hash) {
      // ssh-keygen -H replaces host names with hashes in place, so matching must handle hashed
      // entries.
      ASSERT_EQ(std::system(("ssh-keygen -q -H -f '" + known_hosts().string() + "' >/dev/null 2>&1").c_str()), 0);
    }
    // Read after hashing, so "unchanged" compares with the hashed text.
    const std::string before = read_file(known_hosts());
    auto r = sync(std::nullopt, srv().password());
    ASSERT_TRUE(r.has_value()) << r.error();
    // An empty `after` means no write; otherwise the entry is appended, with a newline put first
    // when the file lacked a final one.
    EXPECT_EQ(read_file(known_hosts()), c.after.empty() ? before : c.after);
  }
}

TEST_F(Connect, ChangedOrUnreadableKnownHostsStopsBeforeAuthentication) {
  // A server of its own, so its log shows whether a login was attempted.
  auto server = SshServer::start();
  // A known_hosts line giving another key for this server's port.
  const std::string other = pub_key(srv().keys().unauthorized + ".pub");
  const std::string changed = host_entry(server->port(), other);
  write_file(known_hosts(), changed);
  auto r = sync(std::nullopt, server->password(), server->port());
  ASSERT_FALSE(r.has_value());
  // The error names the file and the recorded line, :1 here.
  EXPECT_EQ(r.error(), "Host key verification failed: the ssh-ed25519 host key of 127.0.0.1 port " +
                           std::to_string(server->port()) + " does not match the key recorded in " +
                           known_hosts().string() + ":1");
  // A mismatch leaves the file as it was.
  EXPECT_EQ(read_file(known_hosts()), changed);

  fs::remove(known_hosts());
  // A directory in known_hosts' place fails the read with EISDIR, os error 21.
  fs::create_directory(known_hosts());
  r = sync(std::nullopt, server->password(), server->port());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Host key verification failed: cannot read " + known_hosts().string() + ": Is a directory (os error 21)");

  std::this_thread::sleep_for(200ms);  // let sshd write its log
  const std::string log = server->log();
  // Neither an acceptance nor a password failure in sshd's log shows that no credential was sent.
  EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed password"), std::string::npos) << log;
}

// sshd's log lines of a login attempt, of any method.
bool log_shows_login_attempt(const std::string& log) {
  // Any of these marks counts, whichever method was tried.
  for (const char* mark : {"Accepted ", "Failed ", "Postponed ", "authenticating user", "Invalid user"})
    if (log.find(mark) != std::string::npos) return true;
  return false;
}

TEST_F(Connect, HostKeyOfAnotherTypeIsRefusedBeforeAnyCredential) {
  testing::ServerOptions options;
  // Only an ed25519 host key, so the first connection records exactly that type.
  options.host_keys = {"ed25519"};
  auto first = SshServer::start(options);
  const std::uint16_t port = first->port();
  auto r = sync(std::nullopt, first->password(), port);
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string recorded = read_file(known_hosts());
  ASSERT_EQ(recorded, host_entry(port, first->host_key_line()));
  // Drops the first connection, then its server, so the servers below can take the same port.
  r = {};
  first.reset();

  // The same host and port, now with keys of other types only.
  struct Case {
    std::vector<std::string> host_keys;
    std::string offered;  // empty: the connection is accepted
  };
  // clang-format off
  const Case cases[] = {
      {{"ecdsa"}, "ecdsa-sha2-nistp256"},
      {{"rsa"}, "ssh-rsa"},
      {{"ecdsa", "rsa"}, "ecdsa-sha2-nistp256"},
      // The recorded type still offered beside others: it is the one taken.
      {{"ecdsa", "ed25519"}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_keys.front() + (c.host_keys.size() > 1 ? "+" + c.host_keys.back() : ""));
    options.host_keys = c.host_keys;
    // The same port, so the recorded line applies to the new server.
    options.port = port;
    auto server = SshServer::start(options);
    auto again = sync(std::nullopt, server->password(), port);
    if (c.offered.empty()) {
      ASSERT_TRUE(again.has_value()) << again.error();
    } else {
      ASSERT_FALSE(again.has_value());
      // The error names the offered type and the type on the recorded line; known_hosts stays
      // untouched in every case.
      EXPECT_EQ(again.error(), "Host key verification failed: the " + c.offered + " host key of 127.0.0.1 port " +
                                   std::to_string(port) + " is not recorded for it; " + known_hosts().string() +
                                   ":1 records a key of another type (ssh-ed25519)");
      std::this_thread::sleep_for(200ms);  // let sshd write its log
      EXPECT_FALSE(log_shows_login_attempt(server->log())) << server->log();
    }
    EXPECT_EQ(read_file(known_hosts()), recorded);
  }
}

TEST_F(Connect, SpecialFilesWhereAKeyFileOrKnownHostsBelongsAreRefusedAtOnce) {
  const fs::path fifo = ssh_dir() / "fifo";
  // Opening a FIFO for reading with no writer would block; it must be refused without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = ssh_dir() / "big_key";
  // One byte over 1 MiB, the largest key file accepted.
  write_file(big, std::string((1 << 20) + 1, 'A'));
  const fs::path key_with_fifo_pub = ssh_dir() / "key";
  fs::copy_file(srv().keys().ed25519, key_with_fifo_pub);
  // A valid key whose .pub is a FIFO: the check covers the public file too.
  ASSERT_EQ(mkfifo((key_with_fifo_pub.string() + ".pub").c_str(), 0600), 0);

  struct Case {
    std::string key;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {"/dev/zero", "Key File Authentication failed (/dev/zero): /dev/zero is not a regular file"},
      {fifo.string(), "Key File Authentication failed (" + fifo.string() + "): " + fifo.string() +
                          " is not a regular file"},
      {big.string(), "Key File Authentication failed (" + big.string() + "): " + big.string() +
                         " is larger than 1 MiB, too large for a key file"},
      {key_with_fifo_pub.string(), "Key File Authentication failed (" + key_with_fifo_pub.string() + "): " +
                                       key_with_fifo_pub.string() + ".pub is not a regular file"},
  };
  // clang-format on
  const int fds = fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = sync(c.key, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }

  // A default key file that is a FIFO is passed over like a refused one.
  {
    ScopedEnv agent("SSH_AUTH_SOCK", "/nonexistent/agent.sock");
    // id_rsa, the first default name, is a FIFO; it is logged once as failed and id_ed25519 then
    // succeeds.
    ASSERT_EQ(mkfifo((ssh_dir() / "id_rsa").c_str(), 0600), 0);
    install_default_key(srv().keys().ed25519, "id_ed25519");
    LogCapture lines;
    auto r = sync(std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(
        lines.count("[Auth] ✗ Key file id_rsa failed: " + (ssh_dir() / "id_rsa").string() + " is not a regular file"),
        1);
  }

  // known_hosts as a FIFO, a device or a directory stops the connection.
  for (const std::string kind : {"fifo", "device"}) {
    SCOPED_TRACE(kind);
    fs::remove(known_hosts());
    // A FIFO, or a symlink to /dev/zero for a character device.
    if (kind == "fifo")
      ASSERT_EQ(mkfifo(known_hosts().c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/zero", known_hosts());
    auto r = sync(std::nullopt, srv().password());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Host key verification failed: cannot read " + known_hosts().string() + ": " +
                             known_hosts().string() + " is not a regular file");
  }
  // None of the refusals above leaves a descriptor open.
  EXPECT_EQ(fd_count(), fds);
}

TEST_F(Connect, RecordedAlgorithmsArePreferred) {
  // This server offers ECDSA and RSA host keys besides ed25519; without the
  // preference libssh2 would pick ECDSA and take a host known by another
  // key type for a new one.
  auto server = SshServer::start(
      {"HostKey " + SshServer::host_key_path("ecdsa"), "HostKey " + SshServer::host_key_path("rsa")});
  struct Case {
    std::string type;
    std::string key;
  };
  // clang-format off
  const Case cases[] = {
      {"ed25519", server->host_key_line()},
      {"rsa", pub_key(SshServer::host_key_path("rsa") + ".pub")},
      {"ecdsa", pub_key(SshServer::host_key_path("ecdsa") + ".pub")},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string entry = host_entry(server->port(), c.key);
    // Each round records a different host key type of the same server; success with the file
    // unchanged shows the recorded type was the one negotiated.
    write_file(known_hosts(), entry);
    auto r = sync(std::nullopt, server->password(), server->port());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(known_hosts()), entry);
  }
}

// --- opening sessions -----------------------------------------------------------

TEST_F(Connect, SessionGetsTwoConnectionsAndOneKnownHostsLine) {
  SessionManager m;
  // An agent socket that does not exist, so both connections fall back to the id_ecdsa default
  // key.
  ScopedEnv sock("SSH_AUTH_SOCK", (ssh_dir() / "none").c_str());
  install_default_key(srv().keys().ecdsa, "id_ecdsa");
  LogCapture lines;
  // One connect under "s1" opens the main and a dedicated SFTP connection.
  auto r = run(rt, m.connect("s1", {"127.0.0.1", srv().port(), srv().user(), std::nullopt, std::nullopt}));
  ASSERT_TRUE(r.has_value()) << r.error();
  // Both attempts went the agent route at once; the new host was recorded once.
  EXPECT_EQ(lines.count("[Manager] Connecting to 127.0.0.1... (Concurrent)"), 1);
  // Each connection authenticates on its own, twice in all, yet the new host key is recorded once.
  EXPECT_EQ(lines.count("[Auth] Attempting SSH agent authentication for user: " + srv().user()), 2);
  EXPECT_EQ(lines.count("[Auth] ✓ Key file authentication succeeded with: id_ecdsa"), 2);
  EXPECT_EQ(lines.count("[Manager] SFTP Dedicated Session established for s1"), 1);
  EXPECT_EQ(read_file(known_hosts()), host_entry(srv().port(), srv().host_key_line()));

  auto snap = snapshot(rt, m);
  ASSERT_EQ(snap.size(), 2u);
  // The main and dedicated SFTP entries are distinct connections.
  EXPECT_NE(snap["s1"], snap["s1_sftp"]);
  // A session opened through a default key file stores that file's path.
  auto info = run(rt, m.get_connection_info("s1"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->key_path, (ssh_dir() / "id_ecdsa").string());
  EXPECT_EQ(info->password, std::nullopt);
  EXPECT_EQ(info->host, "127.0.0.1");
  EXPECT_EQ(info->port, srv().port());
  EXPECT_EQ(info->username, srv().user());
}

TEST_F(Connect, ReconnectReplacesBothEntriesAndStoresThePassword) {
  SessionManager m;
  const auto& k = srv().keys();
  // The first call registers id and id_sftp.
  ASSERT_TRUE(run(rt, m.connect("id", {"127.0.0.1", srv().port(), srv().user(), k.ed25519, std::nullopt})));
  auto first = snapshot(rt, m);
  // Other parameters; the key authenticates, the unused password is kept.
  ASSERT_TRUE(run(rt, m.connect("id", {"localhost", srv().port(), srv().user(), k.rsa, "unused"})));
  auto second = snapshot(rt, m);
  ASSERT_EQ(second.size(), 2u);
  // A reconnect under the same id replaces both entries rather than reusing them.
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_NE(first["id_sftp"], second["id_sftp"]);
  for (const char* id : {"id", "id_sftp"}) {
    auto e = entry(rt, m, id);
    auto g = e->lock_unpoisoned();
    ASSERT_TRUE(g.has_value());
    // Both entries carry the second call's parameters, its password included although the key
    // authenticated.
    EXPECT_EQ((*g)->info.host, "localhost");
    EXPECT_EQ((*g)->info.key_path, k.rsa);
    EXPECT_EQ((*g)->info.password, "unused");
  }
}

TEST_F(Connect, ConcurrentConnectsUnderOneIdKeepOneCallsPair) {
  SessionManager m;
  const auto& k = srv().keys();
  // Two connects under one id race; whichever finishes last, id and id_sftp must come from the
  // same call, which equal hosts show.
  auto a = testing::start(rt, m.connect("same", {"127.0.0.1", srv().port(), srv().user(), k.ed25519, {}}));
  auto b = testing::start(rt, m.connect("same", {"localhost", srv().port(), srv().user(), k.ed25519, {}}));
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto host_of = [&](const char* id) {
    auto g = entry(rt, m, id)->lock_unpoisoned();
    return (*g)->info.host;
  };
  EXPECT_EQ(host_of("same"), host_of("same_sftp"));
}

TEST_F(Connect, SessionIdsAreUsedVerbatim) {
  SessionManager m;
  LogCapture quiet;  // the long id would fill the test log
  const std::string long_id(1 << 20, 'x');
  // Empty, 1 MiB and space-padded ids are stored as given, each with its "_sftp" twin: three ids
  // give six entries.
  for (const std::string& id : {std::string(), long_id, std::string(" Spaced ")}) {
    ASSERT_TRUE(run(rt, m.connect(id, {"127.0.0.1", srv().port(), srv().user(), srv().keys().ed25519, {}})));
    auto snap = snapshot(rt, m);
    EXPECT_TRUE(snap.contains(id));
    EXPECT_TRUE(snap.contains(id + "_sftp"));
  }
  EXPECT_EQ(snapshot(rt, m).size(), 6u);
}

// A loopback relay in front of sshd that, of each pair of connections,
// closes the one at `refused` (0 or 1) and passes the other on, as a server
// that refuses one of two simultaneous logins does.
class OneOfTwoRelay {
 public:
  // Binds loopback with port 0 so the kernel picks a free port, read back through getsockname; the
  // accept thread starts last, once the port is known.
  OneOfTwoRelay(std::uint16_t target, int refused) : target_(target), refused_(refused) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Setting stop_ and then shutting the listener down makes the blocked accept4 fail so the
  // acceptor ends; pumps notice stop_ within one 100 ms poll or end on end of file.
  ~OneOfTwoRelay() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int open_relays() const { return open_.load(); }

 private:
  void accept_loop() {
    // n counts accepted connections: with refused_ 0 the first, third and so on are closed; with 1
    // the second, fourth and so on.
    for (int n = 0; !stop_; ++n) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (n % 2 == refused_) {
        close(c);
        continue;
      }
      // open_ counts relays whose thread has not yet closed both sockets; the test waits on it
      // reaching 0.
      ++open_;
      pumps_.emplace_back([this, c] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bytes are relayed only if sshd accepted the onward connection; either way both sockets
        // are closed.
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(c, s);
        close(s);
        close(c);
        --open_;
      });
    }
  }
  // Copies whatever either side sends to the other; a read of 0 or less, or a short write, ends
  // the pump, so one side closing tears down both.
  void pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      // The 100 ms time-out lets the loop see stop_ even when neither side sends.
      if (poll(p, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  std::uint16_t target_, port_ = 0;
  int refused_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

TEST_F(Connect, OneOfTwoAttemptsRefused) {
  // Which attempt a relay refuses depends on which reaches it first; the
  // main attempt usually does, so refusing the first or the second
  // connection exercises either outcome. Each round checks the rules of the
  // outcome it got.
  SessionManager m;
  const auto& k = srv().keys();
  std::set<bool> seen;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Even rounds refuse the second connection, odd rounds the first.
    OneOfTwoRelay relay(srv().port(), round % 2 == 0 ? 1 : 0);
    // An earlier call left a dedicated entry that must not survive a
    // successful call whose second attempt failed.
    ASSERT_TRUE(run(rt, m.connect("r", {"127.0.0.1", srv().port(), srv().user(), k.ed25519, {}})));
    // Taken after a direct connect that created r and r_sftp, so the relayed call has entries to
    // replace.
    auto before = snapshot(rt, m);
    LogCapture lines;
    auto r = run(rt, m.connect("r", {"127.0.0.1", relay.port(), srv().user(), k.ed25519, {}}));
    seen.insert(r.has_value());
    auto after = snapshot(rt, m);
    auto l = lines.lines();
    if (r) {
      // A success whose SFTP attempt failed leaves only r, as a new entry; the stale r_sftp is
      // gone.
      ASSERT_EQ(after.size(), 1u);
      EXPECT_NE(after["r"], before["r"]);
      ASSERT_FALSE(l.empty());
      EXPECT_TRUE(
          l.back().starts_with("[Manager] Warning: Failed to open dedicated SFTP session: SSH Handshake failed: "))
          << l.back();
      EXPECT_TRUE(l.back().ends_with(". Fallback to shared.")) << l.back();
      // With no dedicated entry, the SFTP target is the main entry.
      auto target = run(rt, m.get_sftp_session_target("r"));
      ASSERT_TRUE(target.has_value());
      EXPECT_EQ(target->get(), after["r"]);
    } else {
      // A failed call leaves the registry as it was.
      EXPECT_TRUE(r.error().starts_with("SSH Handshake failed: ")) << r.error();
      EXPECT_EQ(after, before);
      // The second attempt's connection was opened and must be closed again.
      for (int i = 0; i < 100 && relay.open_relays() > 0; ++i) std::this_thread::sleep_for(10ms);
      // Checked after waiting up to 100 × 10 ms for the relay to see the surviving connection
      // closed.
      EXPECT_EQ(relay.open_relays(), 0);
      EXPECT_EQ(l.size(), 1u) << "the second attempt's outcome is not printed";
    }
  }
  // Prints how many of the two outcomes occurred, one or both; the number is not asserted.
  std::cout << "outcomes seen: " << seen.size() << "\n";
}

// --- failures leave nothing behind ---------------------------------------------------

TEST_F(Connect, FailuresLeaveRegistryAndProcessUnchanged) {
  SessionManager m;
  const auto& k = srv().keys();
  const std::string user = srv().user();
  // Threads before anything runs, for the final check that none is left behind.
  const int base_threads = thread_count();
  ASSERT_TRUE(run(rt, m.connect("keep", {"127.0.0.1", srv().port(), user, k.ed25519, {}})));
  // Holds the dedicated entry so it can be used after the failures.
  auto keep_sftp = entry(rt, m, "keep_sftp");
  // A port on which nothing listens, giving connection refused.
  const std::uint16_t closed = testing::free_port();
  const std::string other = pub_key(k.unauthorized + ".pub");
  struct Case {
    std::string name;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> key, password;
    std::string known_hosts;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {"unreachable port", "127.0.0.1", closed, k.ed25519, {}, "", "TCP Connection failed: Connection refused (os error 111)"},
      {"wrong password", "127.0.0.1", srv().port(), {}, "nope", "",
       "Password Authentication failed: [Session(-18)] Authentication failed (username/password)"},
      {"refused key", "127.0.0.1", srv().port(), k.unauthorized, {}, "",
       "Key File Authentication failed (" + k.unauthorized +
           "): [Session(-18)] Username/PublicKey combination invalid"},
      {"passphrase-protected key", "127.0.0.1", srv().port(), k.encrypted, {}, "",
       "Key File Authentication failed (" + k.encrypted +
           "): [Session(-19)] Callback returned error"},
      {"empty key path", "127.0.0.1", srv().port(), "", {}, "",
       "Key File Authentication failed (): [Session(-16)] Unable to extract public key from private key file: "
       "Unable to open private key file"},
      // An empty name fails in the resolver without asking any server.
      {"empty host name", "", srv().port(), k.ed25519, {}, "",
       "TCP Connection failed: failed to lookup address information: Name or service not known"},
      {"changed host key", "127.0.0.1", srv().port(), k.ed25519, {}, host_entry(srv().port(), other),
       "Host key verification failed: the ssh-ed25519 host key of 127.0.0.1 port " + std::to_string(srv().port()) +
           " does not match the key recorded in " + known_hosts().string() + ":1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ~/.ssh per case, so only the changed-host case has a known_hosts file.
    SetUp();
    if (!c.known_hosts.empty()) write_file(known_hosts(), c.known_hosts);
    auto before = snapshot(rt, m);
    const int fds = fd_count();
    auto r = run(rt, m.connect("keep", {c.host, c.port, user, c.key, c.password}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // A failed connect under an existing id changes no entry and leaves no descriptor open.
    EXPECT_EQ(snapshot(rt, m), before);
    EXPECT_EQ(fd_count(), fds);
  }
  // The old entries are still there and still work.
  {
    auto g = keep_sftp->lock_unpoisoned();
    ASSERT_TRUE(g.has_value());
    // The kept SFTP connection still opens an SFTP channel.
    libssh2::SftpPtr sftp(libssh2_sftp_init((*g)->session.session()));
    EXPECT_TRUE(sftp);
  }
  keep_sftp.reset();
  // No thread is left stuck: the idle pool threads let go after a while.
  for (int i = 0; i < 150 && thread_count() > base_threads; ++i) std::this_thread::sleep_for(100ms);
  // Checked after waiting up to 150 × 100 ms for idle pool threads to exit.
  EXPECT_LE(thread_count(), base_threads);
}

TEST_F(Connect, NameResolutionFailures) {
  // The resolver sees a hosts file of the test's own: "multi" names ::1
  // (where nothing listens) before 127.0.0.1; other names find no server.
  // The child calls connect_sync directly: the blocking pool does not
  // survive a fork, and resolution fails before anything is registered.
  const std::uint16_t port = srv().port();
  const std::string user = srv().user(), key = srv().keys().ed25519;
  std::string out = in_child([&] {
    // ::1 is listed first for "multi" and nothing listens there, so success shows the next address
    // is tried.
    if (!private_resolver("::1 multi\n127.0.0.1 multi\n")) return std::string("skip");
    std::string text;
    for (const char* host : {"multi", "no-such-host.invalid", "[::1]"}) {
      const int fds = fd_count();
      std::string result;
      {
        // The inner scope ends the result before descriptors are counted again.
        auto r = SessionManager::connect_sync({host, port, user, key, std::nullopt});
        result = r ? "ok" : r.error();
      }
      // fds is the per-host descriptor difference; 0 means the attempt kept none.
      text += std::string(host) + ": " + result + " fds=" + std::to_string(fd_count() - fds) + "\n";
    }
    return text;
  });
  // Without a private mount namespace, for instance for lack of privilege, the case is skipped
  // rather than failed.
  if (out == "skip") GTEST_SKIP() << "no private mount namespace here";
  std::istringstream in(out);
  std::string multi, unresolved, bracketed;
  std::getline(in, multi);
  std::getline(in, unresolved);
  std::getline(in, bracketed);
  EXPECT_EQ(multi, "multi: ok fds=0");
  EXPECT_TRUE(
      unresolved.starts_with("no-such-host.invalid: TCP Connection failed: failed to lookup address information: "))
      << unresolved;
  EXPECT_TRUE(unresolved.ends_with(" fds=0")) << unresolved;
  // A bracketed IPv6 literal is an address, not a name: the connect itself
  // fails (nothing listens on ::1, or the machine has no IPv6).
  EXPECT_TRUE(bracketed.starts_with("[::1]: TCP Connection failed: ")) << bracketed;
  EXPECT_EQ(bracketed.find("lookup"), std::string::npos) << bracketed;
  EXPECT_TRUE(bracketed.ends_with(" fds=0")) << bracketed;
}

TEST_F(Connect, ServerThatNeverSpeaksSsh) {
  // The kernel completes the TCP handshakes from the backlog; nothing ever
  // answers. Both attempts wait out the 30 s time-out in parallel.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The listener never accepts; the kernel still completes the handshakes into its backlog of 8.
  ASSERT_EQ(listen(l, 8), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  SessionManager m;
  // Counted with the listener open, hence fds − 1 once it is closed.
  const int fds = fd_count();
  const auto start = std::chrono::steady_clock::now();
  // A password is given, but the handshake never gets as far as authentication.
  auto r = run(rt, m.connect("silent", {"127.0.0.1", ntohs(a.sin_port), srv().user(), std::nullopt, "pw"}));
  const auto took = std::chrono::steady_clock::now() - start;
  close(l);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SSH Handshake failed: [Session(-9)] Timed out waiting on socket");
  // Both attempts wait out the 30 s time-out in parallel, so the call lands between 25 and 45 s
  // rather than near 60.
  EXPECT_GE(took, 25s);
  EXPECT_LE(took, 45s);
  // Nothing is registered for a failed connect.
  EXPECT_TRUE(snapshot(rt, m).empty());
  // The answer comes with the first failed attempt; the other one may still
  // be releasing its socket on the pool for a moment.
  const auto settle = std::chrono::steady_clock::now() + 5s;
  while (fd_count() != fds - 1 && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fd_count(), fds - 1);  // only the listener is gone
}

}  // namespace
}  // namespace vantorel
