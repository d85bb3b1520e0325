// Uploads and downloads against a real sshd whose "remote" file system is
// this machine's, so both ends can be checked directly.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/delay_relay.hpp"
#include "fixtures/files.hpp"
#include "fixtures/forked_child.hpp"
#include "fixtures/process_counts.hpp"
#include "fixtures/process_tree.hpp"
#include "fixtures/recording_sink.hpp"
#include "fixtures/sessions.hpp"
#include "fixtures/sh_quote.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/tmpfs.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/ssh_handles.hpp"
#include "sessions/transfer_tuning.hpp"

namespace {
using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;
using sessions::SessionManager;
namespace fs = std::filesystem;

// The copy buffer of the transfers; uploads keep one of them in flight on
// each channel.
constexpr std::size_t kBuffer = sessions::TransferTuning{}.copy_buffer;
// Uploads of at least two parts are written by several channels.
constexpr std::size_t kPart = sessions::TransferTuning{}.part;

// A relay with a 20 ms round trip in front of the shared server, for the
// cases where many requests are in flight at once (large uploads are split
// across channels there).
std::uint16_t relay_port() {
  static vantorel::testing::DelayRelay relay(SshServer::shared().port(), std::chrono::milliseconds(10));
  return relay.port();
}

// A relay with a 100 ms round trip, where large downloads are read by
// several channels too.
std::uint16_t far_relay_port() {
  static vantorel::testing::DelayRelay relay(SshServer::shared().port(), std::chrono::milliseconds(50));
  return relay.port();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(gen());
  return s;
}

std::string sha256_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A tree as the walks see it: links followed, each entry "dir" or the
// checksum of its contents.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                         const std::string& rel) {
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
      out[rel] = "unreadable";
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      out[rel] = sha256_file(path);
      return;
    }
    out[rel] = "dir";
    for (const auto& e : fs::directory_iterator(path))
      walk(e.path().string(), rel + "/" + e.path().filename().string());
  };
  walk(root, "");
  return out;
}

// Regular files below root in the order a depth-first walk over readdir
// meets them: the order in which both walks copy a tree of this machine.
std::vector<std::string> files_in_walk_order(const std::string& root) {
  std::vector<std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st = {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        walk(path);
      else
        out.push_back(path);
    }
    ::closedir(d);
  };
  walk(root);
  return out;
}

// Size of a file, 0 while it does not exist yet.
std::uintmax_t size_or_zero(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Names in `dir` other than `except`, for temporary files left behind.
// Files come and go while a copy runs: nothing here throws for that.
std::vector<std::string> other_files(const std::string& dir, const std::string& except = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != except) out.push_back(it->path().filename().string());
  return out;
}

// Bytes of the files in `dir` other than `except`: a copy in progress shows
// there whatever name it is written under.
std::uintmax_t bytes_in(const std::string& dir, const std::string& except = "") {
  std::uintmax_t n = 0;
  for (const auto& name : other_files(dir, except)) n += size_or_zero(dir + "/" + name);
  return n;
}

mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

using Events = std::vector<std::pair<std::string, json>>;
const json kProgress = {{"progress", 100}};

struct EdgeCase {
  const char* name;
  std::function<void(const std::string& local, const std::string& remote)> setup;
  const char* from;   // relative to the source side's directory
  const char* to;     // relative to the target side's directory
  const char* error;  // nullptr: success
  std::function<void(const std::string& local, const std::string& remote)> check;
};

class Transfers : public ::testing::Test {
 protected:
  Transfers() : server(SshServer::shared()) { remote = server.scratch_dir(); }
  void SetUp() override { register_session(mgr, rt, "s", server); }

  Status upload(const std::string& from, const std::string& to, const std::string& id = "s") {
    return run(rt, mgr.sftp_upload(sink, id, from, to));
  }
  Status download(const std::string& from, const std::string& to, const std::string& id = "s") {
    return run(rt, mgr.sftp_download(sink, id, from, to));
  }
  Events take_events() { return sink->take(); }
  void as_user(const std::string& command) { ASSERT_EQ(server.run_as_user(command), 0) << command; }

  // Each case in a local and a remote directory of its own: an upload from
  // the local side, or a download from the remote side.
  void run_edge_cases(const std::vector<EdgeCase>& cases, bool up) {
    for (const EdgeCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string l = local + "/" + std::to_string(&c - cases.data());
      const std::string r = server.scratch_dir();
      fs::create_directory(l);
      c.setup(l, r);
      auto st = up ? upload(l + "/" + c.from, r + "/" + c.to) : download(r + "/" + c.from, l + "/" + c.to);
      if (c.error == nullptr) {
        EXPECT_TRUE(st.has_value()) << st.error();
        EXPECT_EQ(take_events(), (Events{{up ? "upload-progress" : "download-progress", kProgress}}));
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), c.error);
        EXPECT_TRUE(take_events().empty());
      }
      c.check(l, r);
    }
  }

  Runtime rt{2};
  SshServer& server;
  SessionManager mgr;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  TempDir local_dir{"vantorel-transfer"};
  std::string local = local_dir.path();
  std::string remote;
};

TEST_F(Transfers, FileContentsSurviveBothWays) {
  // clang-format off
  const std::size_t sizes[] = {0,          1,          29999,          30001,          kBuffer - 1,
                               kBuffer,    kBuffer + 1, 2 * kBuffer,   2 * kBuffer + 1, 4 * kBuffer + 1,
                               5 * kBuffer + 12345,     2 * kPart - 1, 2 * kPart,      2 * kPart + 1,
                               3 * kPart + 7};
  // clang-format on
  register_session(mgr, rt, "relayed", server, relay_port());
  for (const char* id : {"s", "relayed"})
    for (std::size_t size : sizes) {
      SCOPED_TRACE(fmt::format("{} {}", id, size));
      const std::string src = fmt::format("{}/src-{}-{}", local, id, size);
      const std::string dst = fmt::format("{}/copy-{}-{}", remote, id, size);
      const std::string back = fmt::format("{}/back-{}-{}", local, id, size);
      write_file(src, random_bytes(size, static_cast<unsigned>(size)));

      auto up = upload(src, dst, id);
      ASSERT_TRUE(up.has_value()) << up.error();
      EXPECT_EQ(sha256_file(dst), sha256_file(src));
      EXPECT_EQ(take_events(), (Events{{"upload-progress", kProgress}}));

      auto down = download(dst, back, id);
      ASSERT_TRUE(down.has_value()) << down.error();
      EXPECT_EQ(sha256_file(back), sha256_file(src));
      EXPECT_EQ(take_events(), (Events{{"download-progress", kProgress}}));
      fs::remove(src);
      fs::remove(back);
      fs::remove(dst);
    }
}

TEST_F(Transfers, LargeFileBothWays) {
  const std::string src = local + "/big";
  {
    std::ofstream f(src, std::ios::binary);
    for (int i = 0; i < 300; ++i) {
      std::string chunk = random_bytes(1 << 20, static_cast<unsigned>(i));
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const std::string sum = sha256_file(src);
  register_session(mgr, rt, "relayed", server, relay_port());
  for (const char* id : {"s", "relayed"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(upload(src, remote + "/big", id).has_value());
    EXPECT_EQ(sha256_file(remote + "/big"), sum);
    ASSERT_TRUE(download(remote + "/big", local + "/big-back", id).has_value());
    EXPECT_EQ(sha256_file(local + "/big-back"), sum);
    EXPECT_EQ(take_events().size(), 2u);
    fs::remove(remote + "/big");
    fs::remove(local + "/big-back");
  }
}

// A tree with an empty directory, odd names and symbolic links to a file and
// to a sibling directory (copied twice, as contents: no loop).
TEST_F(Transfers, TreesFollowLinksBothWays) {
  const std::string src = local + "/tree";
  fs::create_directories(src + "/empty");
  fs::create_directories(src + "/sub/deeper");
  fs::create_directories(src + "/line\nbreak");
  write_file(src + "/a.txt", "alpha\n");
  write_file(src + "/sub/deeper/b.bin", random_bytes(kBuffer + 7, 3));
  write_file(src + "/line\nbreak/x\ny", "newlines in names\n");
  write_file(src + "/spaced name 'q'.txt", "");
  fs::create_symlink("a.txt", src + "/link-to-file");
  fs::create_symlink("sub", src + "/link-to-dir");
  const auto expected = snapshot(src);

  const std::string up = remote + "/up";
  auto r = upload(src, up);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(snapshot(up), expected);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(up + "/link-to-dir")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(up + "/link-to-file")));
  struct stat st = {};
  ASSERT_EQ(::stat((up + "/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((up + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(take_events(), (Events{{"upload-progress", kProgress}}));

  // Back down into a path whose parents do not exist yet, through a remote link.
  as_user("ln -s sub " + sh_quote(up + "/remote-link"));
  const std::string back = local + "/not/there/yet";
  r = download(up, back);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto expected_back = expected;
  for (const auto& [k, v] : expected)
    if (k.starts_with("/sub")) expected_back["/remote-link" + k.substr(4)] = v;
  EXPECT_EQ(snapshot(back), expected_back);
  const mode_t mask = current_umask();
  ASSERT_EQ(::stat((back + "/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);
  ASSERT_EQ(::stat((back + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(take_events(), (Events{{"download-progress", kProgress}}));
}

TEST_F(Transfers, UploadEdgeCases) {
  const std::vector<EdgeCase> cases = {
      {"file over a longer file",
       [&](auto& l, auto& r) {
         write_file(l + "/f", "new");
         as_user("printf 'old and longer' > " + sh_quote(r + "/f"));
       },
       "f", "f", nullptr, [](auto&, auto& r) { EXPECT_EQ(read_file(r + "/f"), "new"); }},
      {"empty directory to a missing path", [](auto& l, auto&) { fs::create_directory(l + "/e"); }, "e", "e", nullptr,
       [](auto&, auto& r) {
         struct stat st = {};
         ASSERT_EQ(::stat((r + "/e").c_str(), &st), 0);
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0755u);
       }},
      {"directory into an existing directory merges",
       [&](auto& l, auto& r) {
         fs::create_directory(l + "/d");
         write_file(l + "/d/same", "from local");
         as_user("mkdir " + sh_quote(r + "/d") + " && echo old > " + sh_quote(r + "/d/same") + " && echo keep > " +
                 sh_quote(r + "/d/other"));
       },
       "d", "d", nullptr,
       [](auto&, auto& r) {
         EXPECT_EQ(read_file(r + "/d/same"), "from local");
         EXPECT_EQ(read_file(r + "/d/other"), "keep\n");
       }},
      {"directory onto a remote file",
       [&](auto& l, auto& r) {
         fs::create_directory(l + "/d");
         write_file(l + "/d/x", "x");
         as_user("echo file > " + sh_quote(r + "/d"));
       },
       "d", "d", "[SFTP(2)] no such file", [](auto&, auto& r) { EXPECT_EQ(read_file(r + "/d"), "file\n"); }},
      {"file below a missing parent", [](auto& l, auto&) { write_file(l + "/f", "x"); }, "f", "missing/f",
       "[SFTP(2)] no such file", [](auto&, auto& r) { EXPECT_FALSE(fs::exists(r + "/missing")); }},
      {"directory below a missing parent", [](auto& l, auto&) { fs::create_directory(l + "/d"); }, "d", "missing/d",
       "[SFTP(2)] no such file", [](auto&, auto& r) { EXPECT_FALSE(fs::exists(r + "/missing")); }},
      {"missing local source", [](auto&, auto&) {}, "nothing", "nothing", "No such file or directory (os error 2)",
       [](auto&, auto& r) { EXPECT_FALSE(fs::exists(r + "/nothing")); }},
  };
  run_edge_cases(cases, true);
}

TEST_F(Transfers, DownloadEdgeCases) {
  const std::vector<EdgeCase> cases = {
      {"directory to a path with missing parents",
       [&](auto&, auto& r) {
         as_user("mkdir -p " + sh_quote(r + "/d/e") + " && echo 1 > " + sh_quote(r + "/d/e/f"));
       },
       "d", "p/q/d", nullptr, [](auto& l, auto&) { EXPECT_EQ(read_file(l + "/p/q/d/e/f"), "1\n"); }},
      {"directory onto an existing tree merges",
       [&](auto& l, auto& r) {
         as_user("mkdir " + sh_quote(r + "/d") + " && echo remote > " + sh_quote(r + "/d/same"));
         fs::create_directory(l + "/d");
         write_file(l + "/d/same", "local and longer");
         write_file(l + "/d/mine", "keep");
       },
       "d", "d", nullptr,
       [](auto& l, auto&) {
         EXPECT_EQ(read_file(l + "/d/same"), "remote\n");
         EXPECT_EQ(read_file(l + "/d/mine"), "keep");
       }},
      {"file below a missing local parent", [&](auto&, auto& r) { as_user("echo 1 > " + sh_quote(r + "/f")); }, "f",
       "missing/f", "No such file or directory (os error 2)",
       [](auto& l, auto&) { EXPECT_FALSE(fs::exists(l + "/missing")); }},
      {"missing remote path", [](auto&, auto&) {}, "nothing", "nothing", "[SFTP(2)] no such file",
       [](auto& l, auto&) { EXPECT_FALSE(fs::exists(l + "/nothing")); }},
      {"remote directory onto a local file",
       [&](auto& l, auto& r) {
         as_user("mkdir " + sh_quote(r + "/d"));
         write_file(l + "/d", "file");
       },
       "d", "d", "File exists (os error 17)", [](auto& l, auto&) { EXPECT_EQ(read_file(l + "/d"), "file"); }},
  };
  run_edge_cases(cases, false);
}

// A failure deep in the tree ends the transfer; what was copied before it
// stays, nothing after it is left half written, and no event is sent.
TEST_F(Transfers, HalfwayFailureKeepsWhatWasCopied) {
  struct Case {
    bool upload;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.upload ? "upload" : "download");
    const std::string l = local + (c.upload ? "/up" : "/down");
    const std::string r = server.scratch_dir();
    // The source: five files, then a directory that cannot be written
    // (upload) or a file that cannot be read (download), then five more.
    const std::string src = c.upload ? l + "/src" : r + "/src";
    const std::string dst = c.upload ? r + "/dst" : l + "/dst";
    std::string make = "mkdir -p " + sh_quote(src + "/deep/ro");
    for (int i = 0; i < 10; ++i)
      make += " && echo " + std::to_string(i) + " > " + sh_quote(src + "/f" + std::to_string(i));
    make += " && echo bad > " + sh_quote(src + "/deep/ro/bad");
    if (c.upload) {
      fs::create_directories(l);
      ASSERT_EQ(std::system(make.c_str()), 0);
      as_user("mkdir -p " + sh_quote(dst + "/deep/ro") + " && chmod 555 " + sh_quote(dst + "/deep/ro"));
    } else {
      as_user(make + " && chmod 000 " + sh_quote(src + "/deep/ro/bad"));
    }

    auto st = c.upload ? upload(src, dst) : download(src, dst);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "[SFTP(3)] permission denied");
    EXPECT_TRUE(take_events().empty());

    bool before = true;
    for (const std::string& f : files_in_walk_order(src)) {
      const std::string copy = dst + f.substr(src.size());
      if (f.ends_with("/bad")) {
        before = false;
        EXPECT_FALSE(fs::exists(copy));
        continue;
      }
      // A file after the failure was at most in flight with it: whole or absent.
      if (before || fs::exists(copy)) {
        EXPECT_EQ(read_file(copy), read_file(f)) << f;
      }
    }
    as_user("chmod -R u+rwx " + sh_quote(r));
  }
}

TEST_F(Transfers, CredentialsOfTheSession) {
  struct Case {
    const char* name;
    std::vector<std::string> registered;
    std::string id;
    std::function<void(SessionManager&)> prepare;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"own entry", {"s"}, "s", nullptr, nullptr},
      {"main-connection fallback", {"main-connection"}, "other", nullptr, nullptr},
      {"own entry wins over main-connection", {"main-connection", "x"}, "x", nullptr, nullptr},
      {"nothing registered", {"x"}, "other", nullptr, "Session not found"},
      {"dead registered connection",
       {"s"},
       "s",
       [&](SessionManager& m) { ::shutdown(registered(m, rt, "s")->lock()->session.fd(), SHUT_RDWR); },
       nullptr},
      {"poisoned entry", {"s"}, "s", [&](SessionManager& m) { registered(m, rt, "s")->poison(); }, "Poison"},
  };
  write_file(local + "/f", "payload");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionManager m;
    for (const auto& id : c.registered) register_session(m, rt, id, server);
    if (c.prepare) c.prepare(m);
    const std::string r = server.scratch_dir();
    auto up = run(rt, m.sftp_upload(sink, c.id, local + "/f", r + "/f"));
    auto down = run(rt, m.sftp_download(sink, c.id, r + "/f", local + "/back"));
    if (c.error == nullptr) {
      EXPECT_TRUE(up.has_value()) << up.error();
      EXPECT_TRUE(down.has_value()) << down.error();
      EXPECT_EQ(read_file(local + "/back"), "payload");
      EXPECT_EQ(take_events(), (Events{{"upload-progress", kProgress}, {"download-progress", kProgress}}));
    } else {
      EXPECT_EQ(up ? "" : up.error(), c.error);
      EXPECT_EQ(down ? "" : down.error(), c.error);
      EXPECT_FALSE(fs::exists(r + "/f"));
      EXPECT_TRUE(take_events().empty());
    }
    fs::remove(local + "/back");
  }
}

TEST_F(Transfers, ServerGoneBeforeTransfer) {
  auto other = SshServer::start();
  register_session(mgr, rt, "gone", *other);
  other->stop();
  write_file(local + "/f", "x");
  auto st = upload(local + "/f", remote + "/f", "gone");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().starts_with("TCP Connection failed: ")) << st.error();
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Transfers, EventHandOverFailureDoesNotFailTransfer) {
  struct Refusing : EventSink {
    bool emit(const std::string&, const json&) override { throw std::runtime_error("no page"); }
  };
  write_file(local + "/f", "x");
  auto st = run(rt, mgr.sftp_upload(std::make_shared<Refusing>(), "s", local + "/f", remote + "/f"));
  EXPECT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(read_file(remote + "/f"), "x");
}

TEST_F(Transfers, DirectoryLoopsFailNamingThePath) {
  // Local: a link back to the top of the tree.
  fs::create_directories(local + "/loop/sub");
  write_file(local + "/loop/sub/f", "f");
  fs::create_symlink("..", local + "/loop/sub/back");
  auto up = upload(local + "/loop", remote + "/loop");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error(),
            "Directory loop: " + local + "/loop/sub/back leads back to a directory that is already being copied");

  // Remote: the same shape on the server.
  as_user("mkdir -p " + sh_quote(remote + "/rloop/sub") + " && ln -s .. " + sh_quote(remote + "/rloop/sub/back"));
  auto down = download(remote + "/rloop", local + "/rloop");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(),
            "Directory loop: " + remote + "/rloop/sub/back leads back to a directory that is already being copied");
  EXPECT_TRUE(take_events().empty());
}

// A source file that cannot be opened deep in a tree ends the upload with
// the system's text.
TEST_F(Transfers, UnopenableLocalFileDeepInTree) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;
    bool needs_unprivileged;  // root reads any file whatever its mode
  };
  const Case cases[] = {
      {"dangling link", [](auto& p) { fs::create_symlink("nowhere", p); }, "No such file or directory (os error 2)",
       false},
      {"no read permission",
       [](auto& p) {
         write_file(p, "secret");
         ::chmod(p.c_str(), 0);
       },
       "Permission denied (os error 13)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && ::geteuid() == 0) continue;
    const std::string src = local + "/" + std::to_string(&c - cases) + "/a/b";
    fs::create_directories(src);
    c.make(src + "/bad");
    auto st = upload(local + "/" + std::to_string(&c - cases), server.scratch_dir() + "/t");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_TRUE(take_events().empty());
  }
}

// The server side of a running transfer dies: one error, no event, and no
// descriptor of the transfer's connection left open.
TEST_F(Transfers, ServerKilledMidway) {
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "upload" : "download");
    const std::string r = server.scratch_dir();
    const std::string src = up ? local + "/big" : r + "/big";
    const std::string dst = up ? r + "/big" : local + "/big";
    if (up) {
      write_file(src, "");
      fs::resize_file(src, 1ull << 30);
    } else {
      as_user("truncate -s 1G " + sh_quote(src));
    }
    const int fds = fd_count();
    auto pending = start(rt, up ? mgr.sftp_upload(sink, "s", src, dst) : mgr.sftp_download(sink, "s", src, dst));
    while (pending.wait_for(1ms) != std::future_status::ready && bytes_in(up ? r : local) < (4u << 20)) {
    }
    kill_process_trees(server.connection_pids());
    auto st = pending.get();
    ASSERT_FALSE(st.has_value()) << "finished before the server was killed";
    EXPECT_FALSE(st.error().empty());
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(fd_count(), fds);
    fs::remove(up ? src : dst);
    register_session(mgr, rt, "s", server);  // the registered connection died too
  }
}

// A remote file cut short while it is read: the download ends (successfully
// with what was there, or with an error), and never hangs or sends an event
// after failing.
TEST_F(Transfers, RemoteFileShrinksDuringDownload) {
  const std::string src = remote + "/shrinking";
  const std::string content = random_bytes(64u << 20, 11);
  write_file(src, content);
  const std::string dst = local + "/shrunk";
  auto pending = start(rt, mgr.sftp_download(sink, "s", src, dst));
  while (pending.wait_for(1ms) != std::future_status::ready && size_or_zero(dst) < (2u << 20)) {
  }
  ASSERT_EQ(::truncate(src.c_str(), 4u << 20), 0);
  auto st = pending.get();
  const std::string got = read_file(dst);
  if (st) {
    EXPECT_EQ(take_events().size(), 1u);
    EXPECT_LE(got.size(), content.size());
    EXPECT_EQ(got, content.substr(0, got.size()));
  } else {
    EXPECT_FALSE(st.error().empty());
    EXPECT_TRUE(take_events().empty());
  }
}

TEST_F(Transfers, ParallelTransfersOfOneSession) {
  std::vector<std::future<Status>> pending;
  std::vector<std::string> srcs;
  for (int i = 0; i < 3; ++i) {
    srcs.push_back(local + "/p" + std::to_string(i));
    write_file(srcs.back(), random_bytes(3 * kBuffer + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
    as_user("head -c " + std::to_string(2 * kBuffer + i) + " /dev/urandom > " +
            sh_quote(remote + "/d" + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {
    pending.push_back(start(rt, mgr.sftp_upload(sink, "s", srcs[i], remote + "/u" + std::to_string(i))));
    pending.push_back(
        start(rt, mgr.sftp_download(sink, "s", remote + "/d" + std::to_string(i), local + "/d" + std::to_string(i))));
  }
  for (auto& p : pending) {
    auto st = p.get();
    EXPECT_TRUE(st.has_value()) << st.error();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sha256_file(remote + "/u" + std::to_string(i)), sha256_file(srcs[i]));
    EXPECT_EQ(sha256_file(local + "/d" + std::to_string(i)), sha256_file(remote + "/d" + std::to_string(i)));
  }
  EXPECT_EQ(take_events().size(), 6u);
}

// The server dies while a file is copied over an existing one: the old file
// stays whole and no partial copy is left beside it on the local side.
TEST_F(Transfers, ServerKilledMidwayLeavesExistingTargetWhole) {
  // Through the relay a large file is copied in parts by several channels.
  for (const char* id : {"s", "relayed"})
    for (bool up : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", id, up ? "upload" : "download"));
      register_session(mgr, rt, "relayed", server, relay_port());
      const std::string r = server.scratch_dir();
      const std::string l = local + "/" + id + (up ? "/up" : "/down");
      fs::create_directories(l);
      const std::string old = random_bytes(27000, 5);
      const std::string src = up ? l + "/big" : r + "/big";
      const std::string dst_dir = up ? r : l;
      const std::string dst = dst_dir + "/target";
      if (up) {
        write_file(src, "");
        fs::resize_file(src, 1ull << 30);
        write_file(l + "/old", old);
        ::chmod(local.c_str(), 0755);
        ::chmod(fs::path(l).parent_path().c_str(), 0755);
        ::chmod(l.c_str(), 0755);
        ::chmod((l + "/old").c_str(), 0644);
        as_user("cat " + sh_quote(l + "/old") + " > " + sh_quote(dst));
      } else {
        as_user("truncate -s 1G " + sh_quote(src));
        write_file(dst, old);
      }
      auto pending = start(rt, up ? mgr.sftp_upload(sink, id, src, dst) : mgr.sftp_download(sink, id, src, dst));
      while (pending.wait_for(1ms) != std::future_status::ready && bytes_in(dst_dir, "target") < (3u << 20)) {
      }
      kill_process_trees(server.connection_pids());
      auto st = pending.get();
      ASSERT_FALSE(st.has_value()) << "finished before the server was killed";
      EXPECT_TRUE(take_events().empty());
      EXPECT_TRUE(read_file(dst) == old) << "the old file was changed";
      if (!up) {
        EXPECT_EQ(other_files(l, "target"), std::vector<std::string>{});
      }
      fs::remove(src);
      register_session(mgr, rt, "s", server);
    }
}

// Existing targets are replaced whole, keep their permission bits, and a
// link stays a link with the file it points at replaced.
TEST_F(Transfers, ExistingTargetsReplacedInTheirPlace) {
  struct Case {
    const char* name;
    bool link;
    mode_t mode;
  };
  const Case cases[] = {{"regular file", false, 0640}, {"executable", false, 0750}, {"link to a file", true, 0600}};
  for (const Case& c : cases) {
    for (bool up : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, up ? "upload" : "download"));
      const std::string r = server.scratch_dir();
      const std::string l = local + "/" + std::to_string(&c - cases) + (up ? "u" : "d");
      fs::create_directory(l);
      ::chmod(local.c_str(), 0755);
      ::chmod(l.c_str(), 0755);
      const std::string src = up ? l + "/src" : r + "/src";
      const std::string dir = up ? r : l;
      const std::string content = random_bytes(kBuffer + 3, 9);
      write_file(l + "/content", content);
      ::chmod((l + "/content").c_str(), 0644);
      auto make = [&](const std::string& cmd) {
        if (up) {
          as_user(cmd);
        } else {
          ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
      };
      if (up) {
        fs::copy_file(l + "/content", src);
      } else {
        as_user("cat " + sh_quote(l + "/content") + " > " + sh_quote(src));
      }
      make(fmt::format("cd {} && echo old > real && chmod {:o} real", sh_quote(dir), c.mode));
      if (c.link) make(fmt::format("cd {} && ln -s real target", sh_quote(dir)));
      const std::string target = dir + (c.link ? "/target" : "/real");

      auto st = up ? upload(src, target) : download(src, target);
      ASSERT_TRUE(st.has_value()) << st.error();
      EXPECT_TRUE(read_file(dir + "/real") == content) << "contents differ";
      struct stat lst = {};
      ASSERT_EQ(::lstat(target.c_str(), &lst), 0);
      EXPECT_EQ(S_ISLNK(lst.st_mode), c.link);
      struct stat real = {};
      ASSERT_EQ(::stat((dir + "/real").c_str(), &real), 0);
      EXPECT_EQ(real.st_mode & 0777, c.mode);
      auto left = other_files(dir, "real");
      std::erase_if(left, [](const std::string& n) { return n == "target" || n == "src" || n == "content"; });
      EXPECT_EQ(left, std::vector<std::string>{});
      take_events();
    }
  }
}

// Special files where a regular file belongs: refused at once by name, with
// nothing written for them.
TEST_F(Transfers, SpecialLocalFilesAreRefused) {
  const std::string fifo = local + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(local + "/tree/sub");
  write_file(local + "/tree/a", "a");
  ASSERT_EQ(::mkfifo((local + "/tree/sub/pipe").c_str(), 0600), 0);
  as_user("mkdir " + sh_quote(remote + "/d") + " && echo remote > " + sh_quote(remote + "/d/f"));
  struct Case {
    const char* name;
    bool up;
    std::string from, to;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upload of a FIFO", true, fifo, remote + "/fifo", fifo + " is not a regular file"},
      {"upload of a device", true, "/dev/zero", remote + "/zero", "/dev/zero is not a regular file"},
      {"FIFO deep in a tree", true, local + "/tree", remote + "/tree",
       local + "/tree/sub/pipe is not a regular file"},
      {"download onto a FIFO", false, remote + "/d/f", fifo, fifo + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending =
        start(rt, c.up ? mgr.sftp_upload(sink, "s", c.from, c.to) : mgr.sftp_download(sink, "s", c.from, c.to));
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "no answer";
    auto st = pending.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_TRUE(take_events().empty());
  }
  EXPECT_FALSE(fs::exists(remote + "/fifo"));
  EXPECT_FALSE(fs::exists(remote + "/zero"));
  EXPECT_FALSE(fs::exists(remote + "/tree/sub/pipe"));
}

// Every file of the tree below root, relative to it: "dir" or its checksum.
std::vector<std::string> leftover_temporaries(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".vantorel-")) out.push_back(it->path().string());
  return out;
}

// Several files in flight when one of them fails: the answer is the failure
// that comes first in the walk's order, no event is sent, every file before
// it is whole, every file after it is whole or absent, and no temporary
// file is left behind. The source mixes small files with large ones (in
// flight longest) and holds one or two entries that fail.
TEST_F(Transfers, SeveralFilesInFlightFailMidway) {
  struct Case {
    const char* name;
    bool up;
    std::vector<std::string> bad;  // relative paths of the failing entries
    const char* id;
    std::size_t bad_size = 3;  // a large one is split over several channels
    std::size_t f03_size = 0;  // set: f03 of every directory, large enough to be split too
  };
  const std::vector<Case> cases = {
      {"upload, one unwritable directory", true, {"d1/ro/bad"}, "s"},
      {"upload, a FIFO and an unwritable directory", true, {"d0/pipe", "d1/ro/bad"}, "s"},
      {"upload through the relay", true, {"d0/pipe", "d1/ro/bad"}, "relayed"},
      {"upload through the relay, a large file into an unwritable directory",
       true,
       {"d1/ro/bad"},
       "relayed",
       20u << 20},
      {"download, one unreadable file", false, {"d1/bad"}, "s"},
      {"download, two unreadable files", false, {"d0/bad", "d1/bad"}, "s"},
      {"download through the relay", false, {"d0/bad", "d1/bad"}, "relayed"},
      {"download through the far relay, large files around a large unreadable one",
       false,
       {"d1/bad"},
       "far",
       20u << 20,
       18u << 20},
  };
  register_session(mgr, rt, "relayed", server, relay_port());
  register_session(mgr, rt, "far", server, far_relay_port());
  ::chmod(local.c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string l = local + "/" + std::to_string(&c - cases.data());
    const std::string r = server.scratch_dir();
    const std::string src = (c.up ? l : r) + "/src";
    const std::string dst = (c.up ? r : l) + "/dst";
    fs::create_directories(l);
    ::chmod(l.c_str(), 0755);
    // Built locally, then moved to the server's side for a download.
    const std::string build = l + "/build";
    for (int d = 0; d < 3; ++d) {
      fs::create_directories(fmt::format("{}/d{}", build, d));
      for (int i = 0; i < 12; ++i) {
        std::size_t size =
            i % 4 == 3 ? 3 * kBuffer + static_cast<std::size_t>(i) : 100u * static_cast<std::size_t>(i);
        if (i == 3 && c.f03_size != 0) size = c.f03_size;
        write_file(fmt::format("{}/d{}/f{:02}", build, d, i), random_bytes(size, static_cast<unsigned>(d * 100 + i)));
      }
    }
    std::map<std::string, std::string> errors;  // relative path -> error text
    for (const std::string& b : c.bad) {
      if (c.up && b.ends_with("pipe")) {
        ASSERT_EQ(::mkfifo((build + "/" + b).c_str(), 0600), 0);
        errors[b] = src + "/" + b + " is not a regular file";
      } else if (c.up) {
        fs::create_directories(build + "/" + b.substr(0, b.rfind('/')));
        write_file(build + "/" + b, random_bytes(c.bad_size, 7));
        as_user(fmt::format("mkdir -p {0} && chmod 555 {0}", sh_quote(dst + "/" + b.substr(0, b.rfind('/')))));
        errors[b] = "[SFTP(3)] permission denied";
      } else {
        write_file(build + "/" + b, random_bytes(c.bad_size, 7));
        errors[b] = "[SFTP(3)] permission denied";
      }
    }
    if (c.up) {
      fs::rename(build, src);
    } else {
      ASSERT_EQ(std::system(fmt::format("cp -r {} {} && chown -R {} {}", sh_quote(build), sh_quote(src),
                                        server.user(), sh_quote(src))
                                .c_str()),
                0);
      for (const std::string& b : c.bad) ::chmod((src + "/" + b).c_str(), 0);
    }

    // The first failing entry in the order the walk meets them.
    std::string first_bad;
    for (const std::string& f : files_in_walk_order(src)) {
      const std::string rel = f.substr(src.size() + 1);
      if (errors.count(rel) != 0) {
        first_bad = rel;
        break;
      }
    }
    ASSERT_FALSE(first_bad.empty());

    auto st = c.up ? upload(src, dst, c.id) : download(src, dst, c.id);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), errors[first_bad]);
    EXPECT_TRUE(take_events().empty());

    bool before = true;
    for (const std::string& f : files_in_walk_order(src)) {
      const std::string rel = f.substr(src.size() + 1);
      const std::string copy = dst + "/" + rel;
      if (rel == first_bad) before = false;
      if (errors.count(rel) != 0) {
        EXPECT_FALSE(fs::exists(copy)) << rel;
        continue;
      }
      if (before || fs::exists(copy)) {
        EXPECT_EQ(sha256_file(copy), sha256_file(f)) << rel << (before ? " (before the failure)" : "");
      }
    }
    as_user("chmod -R u+rwx " + sh_quote(r));
    EXPECT_EQ(leftover_temporaries(dst), std::vector<std::string>{});
  }
}

// The server dies while several files of a tree are in flight: one error,
// no event, and every file that is there is whole.
TEST_F(Transfers, ServerKilledWithSeveralFilesInFlight) {
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "upload" : "download");
    const std::string l = local + (up ? "/up" : "/down");
    const std::string r = server.scratch_dir();
    const std::string src = (up ? l : r) + "/src";
    const std::string dst = (up ? r : l) + "/dst";
    fs::create_directories(l);
    std::string make = "mkdir -p " + sh_quote(src);
    for (int i = 0; i < 24; ++i)
      make += fmt::format(" && head -c {} /dev/urandom > {}", 8 << 20, sh_quote(src + "/f" + std::to_string(i)));
    if (up) {
      ASSERT_EQ(std::system(make.c_str()), 0);
    } else {
      as_user(make);
    }
    const int fds = fd_count();
    auto pending = start(rt, up ? mgr.sftp_upload(sink, "s", src, dst) : mgr.sftp_download(sink, "s", src, dst));
    while (pending.wait_for(1ms) != std::future_status::ready && bytes_in(dst) < (24u << 20)) {
    }
    kill_process_trees(server.connection_pids());
    auto st = pending.get();
    ASSERT_FALSE(st.has_value()) << "finished before the server was killed";
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(fd_count(), fds);
    for (const auto& e : fs::directory_iterator(dst)) {
      const std::string name = e.path().filename().string();
      if (up && name.starts_with(".vantorel-")) continue;  // the dead server could not remove it
      EXPECT_EQ(sha256_file(e.path().string()), sha256_file(src + "/" + name)) << name;
    }
    register_session(mgr, rt, "s", server);
  }
}

// A server that allows fewer sessions per connection than the transfer
// would open: the channels it refuses are done without. Ten is sshd's
// default, all a transfer asks for.
TEST_F(Transfers, ServerAllowingFewSessions) {
  for (const char* limit : {"MaxSessions 1", "MaxSessions 3", "MaxSessions 10"}) {
    SCOPED_TRACE(limit);
    auto few = SshServer::start({limit});
    SessionManager m;
    register_session(m, rt, "few", *few);
    const std::string src = local + "/" + std::string(limit).substr(12) + "-src";
    for (int i = 0; i < 30; ++i) {
      fs::create_directories(fmt::format("{}/d{}", src, i % 3));
      write_file(fmt::format("{}/d{}/f{}", src, i % 3, i), random_bytes(i == 7 ? 3 * kPart : 1000u + i, i));
    }
    const std::string r = few->scratch_dir();
    auto up = run(rt, m.sftp_upload(sink, "few", src, r + "/up"));
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ(snapshot(r + "/up"), snapshot(src));
    auto down = run(rt, m.sftp_download(sink, "few", r + "/up", src + "-back"));
    ASSERT_TRUE(down.has_value()) << down.error();
    EXPECT_EQ(snapshot(src + "-back"), snapshot(src));
    EXPECT_EQ(take_events(), (Events{{"upload-progress", kProgress}, {"download-progress", kProgress}}));
  }
}

// A file large enough to be split, on a link far enough to split it both
// ways, to a server that refuses the channels the split would add: the
// channels it has copy it whole.
TEST_F(Transfers, SplitFileOnAServerAllowingFewSessions) {
  const std::string src = local + "/split-src";
  write_file(src, random_bytes(3 * kPart + 7, 3));
  const std::string sum = sha256_file(src);
  for (const char* limit : {"MaxSessions 1", "MaxSessions 2"}) {
    SCOPED_TRACE(limit);
    auto few = SshServer::start({limit});
    DelayRelay far(few->port(), 50ms);
    SessionManager m;
    register_session(m, rt, "few", *few, far.port());
    const std::string r = few->scratch_dir();
    auto up = run(rt, m.sftp_upload(sink, "few", src, r + "/big"));
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ(sha256_file(r + "/big"), sum);
    const std::string back = local + "/split-back-" + std::string(limit).substr(12);
    auto down = run(rt, m.sftp_download(sink, "few", r + "/big", back));
    ASSERT_TRUE(down.has_value()) << down.error();
    EXPECT_EQ(sha256_file(back), sum);
    EXPECT_EQ(take_events(), (Events{{"upload-progress", kProgress}, {"download-progress", kProgress}}));
  }
}

// A transfer on a connection of its own through the walks the commands'
// transfers run, with `tuning`; `prepare` runs between the connect and the
// walk.
Status transfer_on_own_connection(SshServer& server, bool up, const std::string& from, const std::string& to,
                                  const sessions::TransferTuning& tuning = {},
                                  const std::function<bool()>& prepare = nullptr) {
  auto c = SessionManager::connect_sync(
      {server.host(), server.port(), server.user(), server.keys().ed25519, std::nullopt});
  if (!c) return fail("connect: " + c.error());
  if (prepare && !prepare()) return fail("could not prepare");
  libssh2::SftpPtr sftp(libssh2_sftp_init(c->connection.session()));
  if (!sftp) return fail("no SFTP channel");
  return up ? SessionManager::upload_recursive(c->connection, sftp.get(), from, to, tuning)
            : SessionManager::download_recursive(c->connection, sftp.get(), from, to, tuning);
}

// A server that stops answering in the middle of a copy with several
// channels busy: the transfer ends with the time-out of a silent link
// instead of waiting for ever.
TEST_F(Transfers, SilentServerTimesOut) {
  const std::string r = server.scratch_dir();
  as_user("mkdir " + sh_quote(r + "/src") + " && for i in 1 2 3 4 5 6; do head -c 50000000 /dev/zero > " +
          sh_quote(r + "/src") + "/f$i; done");
  sessions::TransferTuning tuning;
  tuning.silence_limit = 2s;
  auto pending = std::async(std::launch::async, [&] {
    return transfer_on_own_connection(server, false, r + "/src", local + "/dst", tuning);
  });
  while (pending.wait_for(1ms) != std::future_status::ready && bytes_in(local + "/dst") < (8u << 20)) {
  }
  std::vector<pid_t> pids = server.connection_pids();
  const std::vector<pid_t> all = process_trees(pids);
  for (pid_t pid : all) ::kill(pid, SIGSTOP);
  const bool answered = pending.wait_for(30s) == std::future_status::ready;
  for (pid_t pid : all) ::kill(pid, SIGCONT);
  kill_process_trees(pids);
  ASSERT_TRUE(answered) << "no answer 30 s after the server fell silent";
  auto st = pending.get();
  ASSERT_FALSE(st.has_value()) << "finished before the server fell silent";
  EXPECT_EQ(st.error(), "Timed out waiting on socket");
  EXPECT_EQ(leftover_temporaries(local + "/dst"), std::vector<std::string>{});
  register_session(mgr, rt, "s", server);
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << fmt::format("{}:{} {:04o}", o.uid, o.gid, o.mode);
}

Owner owner_of(const std::string& path) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// A file of these contents, owner, group and mode, made as root.
void make_file(const std::string& path, const std::string& contents, Owner o) {
  write_file(path, contents);
  ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
}

// A directory anyone may write in but only owners may remove from.
void make_sticky_dir(const std::string& path) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
}

constexpr uid_t kNobody = 65534;

// A transfer on a connection of its own in a forked child, after `prepare`
// (which may drop root or lower a limit there): what it answered.
std::string transfer_in_child(SshServer& server, bool up, const std::string& from, const std::string& to,
                              const std::function<bool()>& prepare) {
  const auto out = output_of_child([&]() -> std::string {
    Status st = transfer_on_own_connection(server, up, from, to, {}, prepare);
    return st ? "ok" : st.error();
  });
  return out.exited_cleanly() ? out.text : fmt::format("child ended with wait status {}", out.wait_status);
}

bool drop_root_to(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

// An upload over an existing remote file keeps its mode, owner and group,
// and works wherever writing it in place works, sticky directories too.
// The upload's login user is the test user; root plays every other user.
// The server's SFTP subsystem logs the requests it is sent.
TEST_F(Transfers, UploadOverRemoteFileKeepsModeOwnerAndGroup) {
  const std::string requests = local + "/requests.log";
  write_file(requests, "");
  ::chmod(local.c_str(), 0755);
  ::chmod(requests.c_str(), 0666);
  auto logged = SshServer::start({"Subsystem sftp /usr/lib/openssh/sftp-server -e -l INFO 2>>" + requests});
  register_session(mgr, rt, "logged", *logged);
  const passwd* pw = ::getpwnam(server.user().c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t user = pw->pw_uid;
  const gid_t group = pw->pw_gid;
  struct Case {
    const char* name;
    bool sticky;  // in a root's directory of mode 1777
    Owner target;
    const char* error;  // nullptr: replaced
  };
  // clang-format off
  const Case cases[] = {
      {"own file, group-writable",                 false, {user, group, 0664}, nullptr},
      {"own file, executable",                     false, {user, group, 0750}, nullptr},
      {"own file of a group the user is not in",   false, {user, 0, 0664},     nullptr},
      {"root's file of the user's group",          false, {0, group, 0664},    nullptr},
      {"another user's file in a sticky directory", true, {0, 0, 0666},        nullptr},
      {"own file, read-only",                      false, {user, group, 0444}, "[SFTP(3)] permission denied"},
  };
  // clang-format on
  const std::string src = local + "/src";
  const std::string content = random_bytes(kBuffer + 11, 21);
  write_file(src, content);
  ::chmod(src.c_str(), 0644);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = logged->scratch_dir();
    const std::string dir = c.sticky ? r + "/sticky" : r;
    if (c.sticky) make_sticky_dir(dir);
    const std::string target = dir + "/target";
    make_file(target, "old contents\n", c.target);
    const std::size_t log_before = read_file(requests).size();

    auto st = upload(src, target, "logged");
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error();
      EXPECT_TRUE(read_file(target) == content) << "not replaced";
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(read_file(target), "old contents\n");
    }
    EXPECT_EQ(owner_of(target), c.target);
    EXPECT_EQ(other_files(dir, "target"), std::vector<std::string>{});
    // Nothing the upload does not need: no rename of empty paths to time the link.
    const std::string log = read_file(requests).substr(log_before);
    EXPECT_NE(log.find("open \""), std::string::npos) << "the server logs no requests";
    EXPECT_EQ(log.find("old \"\" new \"\""), std::string::npos) << log;
    take_events();
  }
}

// A download over an existing local file keeps its owner, group, mode and
// other links; run as root here, so every owner but root is another user.
TEST_F(Transfers, DownloadOverLocalFileKeepsOwnerGroupModeAndLinks) {
  struct Case {
    const char* name;
    Owner target;
    bool second_link;
  };
  // clang-format off
  const Case cases[] = {
      {"another user's file",        {1001, 4, 0664}, false},
      {"own file of another group",  {0, 4, 0640},    false},
      {"own executable",             {0, 0, 0750},    false},
      {"own file with a second link", {0, 0, 0644},   true},
  };
  // clang-format on
  const std::string content = random_bytes(kBuffer + 5, 22);
  write_file(remote + "/src", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = local + "/" + std::to_string(&c - cases);
    fs::create_directories(dir);
    const std::string target = dir + "/target";
    make_file(target, "old contents\n", c.target);
    if (c.second_link) fs::create_hard_link(target, dir + "/other");

    auto st = download(remote + "/src", target);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_TRUE(read_file(target) == content) << "not replaced";
    EXPECT_EQ(owner_of(target), c.target);
    if (c.second_link) {
      EXPECT_TRUE(read_file(dir + "/other") == content) << "the second link was cut";
      EXPECT_EQ(fs::hard_link_count(target), 2u);
    }
    auto left = other_files(dir, "target");
    std::erase(left, "other");
    EXPECT_EQ(left, std::vector<std::string>{});
    take_events();
  }
}

// Downloads by a user who is not root: over another user's writable file in
// a sticky world-writable directory (written in place, as any writer may),
// and over an own read-only file (refused, as writing in place is).
TEST_F(Transfers, DownloadAsAnotherUserInStickyDirectory) {
  const std::string content = random_bytes(3000, 23);
  write_file(remote + "/src", content);
  ::chmod(local.c_str(), 0755);
  const std::string dir = local + "/sticky";
  make_sticky_dir(dir);
  struct Case {
    const char* name;
    Owner target;
    const char* answer;
  };
  const Case cases[] = {
      {"root's file of mode 0666", {0, 0, 0666}, "ok"},
      {"own read-only file", {kNobody, kNobody, 0444}, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir + "/" + std::to_string(&c - cases);
    make_file(target, "old contents\n", c.target);
    EXPECT_EQ(transfer_in_child(server, false, remote + "/src", target, [] { return drop_root_to(kNobody); }),
              c.answer);
    EXPECT_TRUE(read_file(target) == (std::string(c.answer) == "ok" ? content : "old contents\n"));
    EXPECT_EQ(owner_of(target), c.target);
  }
  EXPECT_EQ(leftover_temporaries(dir), std::vector<std::string>{});
}

// A nearly full file system: the replacement finds no room, so the download
// writes the target in place, where the new contents fit.
TEST_F(Transfers, DownloadOntoNearlyFullFileSystemWritesInPlace) {
  const std::string mnt = local + "/small";
  const Tmpfs small(mnt, "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  const std::string content = random_bytes(600 << 10, 24);
  write_file(remote + "/src", content);
  write_file(mnt + "/target", random_bytes(600 << 10, 25));
  auto st = download(remote + "/src", mnt + "/target");
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_TRUE(read_file(mnt + "/target") == content);
  EXPECT_EQ(other_files(mnt, "target"), std::vector<std::string>{});
  EXPECT_EQ(take_events(), (Events{{"download-progress", kProgress}}));
}

// fs.protected_symlinks set to 1 while it lives.
class ProtectedSymlinks {
 public:
  ProtectedSymlinks() : old_(read_file(kPath)) { write_file(kPath, "1\n"); }
  ~ProtectedSymlinks() { write_file(kPath, old_); }
  bool on() const { return read_file(kPath) == "1\n"; }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/protected_symlinks";
  std::string old_;
};

// Links another user planted in a sticky world-writable directory lead to
// files of the downloading user (root) outside it: the kernel refuses to
// follow them, the download fails with its text, and nothing outside the
// target is written.
TEST_F(Transfers, DownloadRefusesLinksPlantedInStickyDirectories) {
  ProtectedSymlinks protect;
  if (!protect.on()) GTEST_SKIP() << "cannot set fs.protected_symlinks";
  as_user("mkdir -p " + sh_quote(remote + "/tree/sub") + " && echo new > " + sh_quote(remote + "/file") +
          " && echo new > " + sh_quote(remote + "/tree/a.txt") + " && echo new > " +
          sh_quote(remote + "/tree/sub/f") + " && echo new > " + sh_quote(remote + "/tree/victim"));
  const std::string outside = local + "/outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    const char* from;    // remote, below the scratch directory
    const char* to;      // local, below the sticky directory
    const char* link;    // planted below the sticky directory
    const char* points;  // below outside
    const char* error;
  };
  // clang-format off
  const Case cases[] = {
      {"a file onto a link to a file",      "file", "target", "target", "secret", "Permission denied (os error 13)"},
      {"a tree onto a link to a file in it", "tree", "", "victim", "secret", "Permission denied (os error 13)"},
      {"a tree onto a link to a directory", "tree", "", "sub", "dir", "File exists (os error 17)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sticky = local + "/sticky" + std::to_string(&c - cases);
    make_sticky_dir(sticky);
    fs::create_directories(outside + "/dir");
    make_file(outside + "/secret", "secret\n", {0, 0, 0600});
    const std::string link = sticky + "/" + c.link;
    fs::create_symlink(outside + "/" + c.points, link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    const auto before = snapshot(outside);

    auto st = download(remote + "/" + c.from, sticky + "/" + c.to);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(leftover_temporaries(outside), std::vector<std::string>{});
    EXPECT_TRUE(take_events().empty());
  }
}

// Remote devices, FIFOs and links to them are not copied: the download
// fails naming them before anything is written for them, and answers.
TEST_F(Transfers, DownloadRefusesRemoteDevicesAndFifos) {
  const std::string r = remote;
  as_user("mkdir -p " + sh_quote(r + "/tree") + " && echo a > " + sh_quote(r + "/tree/a.txt") +
          " && ln -s /dev/zero " + sh_quote(r + "/tree/zero") + " && mkfifo " + sh_quote(r + "/fifo") + " && mkdir " +
          sh_quote(r + "/ftree") + " && mkfifo " + sh_quote(r + "/ftree/pipe"));
  struct Case {
    const char* name;
    std::string from;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a tree with a link to a device", r + "/tree", r + "/tree/zero is not a regular file"},
      {"a device", "/dev/zero", "/dev/zero is not a regular file"},
      {"a FIFO", r + "/fifo", r + "/fifo is not a regular file"},
      {"a tree with a FIFO", r + "/ftree", r + "/ftree/pipe is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = local + "/" + std::to_string(&c - cases.data());
    auto pending = start(rt, mgr.sftp_download(sink, "s", c.from, dst));
    const bool answered = pending.wait_for(20s) == std::future_status::ready;
    if (!answered) kill_process_trees(server.connection_pids());
    auto st = pending.get();
    ASSERT_TRUE(answered) << "no answer";
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(leftover_temporaries(local), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dst + "/zero"));
    EXPECT_FALSE(fs::exists(dst + "/pipe"));
    if (c.from.ends_with("/tree") && fs::exists(dst + "/a.txt")) {
      EXPECT_EQ(read_file(dst + "/a.txt"), "a\n");
    }
    if (!c.from.ends_with("tree")) {
      EXPECT_FALSE(fs::exists(dst));
    }
  }
}

// A hostile server's tree without a bottom, every level wide: the download
// ends with an error naming the directory where the walk's bound was
// passed, and what the process holds stays far below a gigabyte. (Should
// it not stop, the server is cut off once the process passes 1.5 GiB.)
TEST_F(Transfers, DownloadOfBottomlessHostileTreeIsBounded) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // hostile_sftp.py deep COUNT LEN
    std::string error;              // for the remote path given
  };
  std::string deepest = "/deep";
  for (int i = 0; i < 1024; ++i) deepest += "/d";
  // 120,000 entries of 200-byte names in each level, inside the bounds of one listing.
  std::string wide = "/deep";
  for (int i = 0; i < 10; ++i) wide += "/d";
  const std::vector<Case> cases = {
      {"wide levels", {"deep", "120000", "200"}, "Directory listings open at " + wide + " exceed 256 MiB of names"},
      {"one directory a level", {"deep", "1", "1"}, "Directory " + deepest + " is nested more than 1024 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hostile = SshServer::start({SshServer::hostile_sftp(c.args)});
    SessionManager m;
    register_session(m, rt, "h", *hostile);
    reset_peak();
    const long before = status_kib("VmHWM");
    auto pending = start(rt, m.sftp_download(sink, "h", "/deep", local + "/" + std::to_string(&c - cases.data())));
    bool cut_off = false;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (pending.wait_for(50ms) != std::future_status::ready) {
      if (!cut_off && (status_kib("VmRSS") > (1536L << 10) || std::chrono::steady_clock::now() > deadline)) {
        hostile->kill_connections();
        cut_off = true;
      }
    }
    auto st = pending.get();
    const std::size_t grown_mib =
        static_cast<std::size_t>(status_kib("VmHWM") - std::min(before, status_kib("VmHWM"))) >> 10;
    EXPECT_FALSE(cut_off) << "cut off after growing by " << grown_mib << " MiB";
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_LT(grown_mib, 1024u);
    EXPECT_TRUE(take_events().empty());
  }
}

// A local tree 2,000 levels deep uploads with fewer descriptors than
// levels: the walk holds none while it is below a directory.
TEST_F(Transfers, DeepLocalTreeUploadsUnderLowDescriptorLimit) {
  const std::string tree = local + "/t";
  std::string path = tree;
  fs::create_directories(tree);
  for (int i = 0; i < 2000; ++i) {
    path += "/a";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << i;
  }
  write_file(path + "/f", "deep\n");
  // Relative paths on both sides (the server's from the test user's home):
  // the absolute ones would pass the system's path length.
  ::chmod(local.c_str(), 0755);
  const passwd* pw = ::getpwnam(server.user().c_str());
  ASSERT_NE(pw, nullptr);
  const std::string r = server.scratch_dir();
  const std::string rel = r.substr(std::strlen(pw->pw_dir) + 1) + "/up";
  const std::string answer = transfer_in_child(server, true, "t", rel, [&] {
    rlimit few{256, 256};
    return ::chdir(local.c_str()) == 0 && ::setrlimit(RLIMIT_NOFILE, &few) == 0;
  });
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(std::system(("test \"$(find " + sh_quote(r) + " -name f | wc -l)\" = 1").c_str()), 0) << "no deep copy";
  // Paths this deep are beyond the fixtures' own clean-up.
  std::system(("rm -rf " + sh_quote(tree) + " " + sh_quote(r + "/up")).c_str());
}

}  // namespace
