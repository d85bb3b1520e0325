// The file-system scope acts on the object it checked: links are never
// followed on the way to a checked path, not even ones swapped in meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "components/fs_open.hpp"
#include "fixtures/temp_dir.hpp"
#include "support.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using platform::components::mkdir_no_links;
using platform::components::open_no_links;
using platform::components::OpenWay;

// Builds picked/sub/hostname holding "inside", outside/hostname holding "secret", and under picked
// a link to the outside directory and a link to the outside file; each Tree gets its own temporary
// directory.
struct Tree {
  TempDir dir{"vantorel-fslinks"};
  fs::path root = dir.path();
  Tree() {
    fs::create_directories(root / "picked" / "sub");
    fs::create_directories(root / "outside");
    std::ofstream(root / "picked" / "sub" / "hostname") << "inside";
    std::ofstream(root / "outside" / "hostname") << "secret";
    fs::create_directory_symlink(root / "outside", root / "picked" / "linkdir");
    fs::create_symlink(root / "outside" / "hostname", root / "picked" / "linkfile");
  }
};

// Reads until end of file; a read error just ends the string early.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// open_no_links, tried both ways: plain absolute paths open, "/" included; a link at the end fails
// with ELOOP even with O_PATH; a link on the way is refused; a missing file gives ENOENT and a
// relative path EINVAL. Plain reads are read back to prove the right file opened.
TEST(FsOpenNoLinks, OpensPlainPathsAndRefusesEveryLink) {
  Tree t;
  struct Case {
    fs::path path;
    int flags;
    // -1 means refused with either ELOOP or ENOTDIR.
    int error;  // 0: opens
  };
  const Case cases[] = {
      {t.root / "picked" / "sub" / "hostname", O_RDONLY, 0},
      {t.root / "picked" / "sub", O_RDONLY | O_DIRECTORY, 0},
      {t.root / "picked" / "sub" / "hostname", O_PATH, 0},
      {"/", O_PATH, 0},
      {t.root / "picked" / "linkdir" / "hostname", O_RDONLY, -1},  // a link on the way
      {t.root / "picked" / "linkfile", O_RDONLY, ELOOP},           // a link at the end
      {t.root / "picked" / "linkfile", O_PATH, ELOOP},
      {t.root / "picked" / "linkdir", O_RDONLY | O_DIRECTORY, -1},
      {t.root / "picked" / "none", O_RDONLY, ENOENT},
      {"relative/path", O_RDONLY, EINVAL},
  };
  for (const OpenWay way : {OpenWay::best, OpenWay::walk}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string() + (way == OpenWay::walk ? " (walk)" : " (best)"));
      auto fd = open_no_links(c.path, c.flags, way);
      if (c.error == 0) {
        ASSERT_TRUE(fd) << std::strerror(fd.error());
        // Only plain read opens are read back; directory and O_PATH descriptors give no content
        // this way.
        if (c.flags == O_RDONLY) {
          EXPECT_EQ(read_fd(fd->get()), "inside");
        }
      } else if (c.error == -1) {
        // openat2 says ELOOP, a walk with O_DIRECTORY ENOTDIR: refused either way.
        ASSERT_FALSE(fd);
        EXPECT_TRUE(fd.error() == ELOOP || fd.error() == ENOTDIR) << std::strerror(fd.error());
      } else {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error(), c.error) << std::strerror(fd.error());
      }
    }
  }
}

// mkdir_no_links creates nothing through a link, singly or recursively; along plain paths a
// recursive call succeeds, and succeeds again once everything exists, while a non-recursive call
// on an existing directory fails with EEXIST. A fresh Tree per way keeps the passes apart.
TEST(FsOpenNoLinks, MkdirCreatesNothingThroughALink) {
  for (const OpenWay way : {OpenWay::best, OpenWay::walk}) {
    Tree t;
    SCOPED_TRACE(way == OpenWay::walk ? "walk" : "best");
    EXPECT_FALSE(mkdir_no_links(t.root / "picked" / "linkdir" / "made", false, way));
    EXPECT_FALSE(mkdir_no_links(t.root / "picked" / "linkdir" / "a" / "b", true, way));
    EXPECT_FALSE(fs::exists(t.root / "outside" / "made"));
    EXPECT_FALSE(fs::exists(t.root / "outside" / "a"));
    EXPECT_TRUE(mkdir_no_links(t.root / "picked" / "x" / "y", true, way));
    EXPECT_TRUE(fs::is_directory(t.root / "picked" / "x" / "y"));
    EXPECT_TRUE(mkdir_no_links(t.root / "picked" / "x" / "y", true, way));  // already there
    auto again = mkdir_no_links(t.root / "picked" / "x", false, way);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), EEXIST);
  }
}

// One thread keeps swapping picked/sub for a link to outside and back while 3000 reads run; no
// read may return the outside file's text. Failed reads during a swap are allowed.
TEST(FsComponent, AFolderSwappedForALinkNeverLeadsOutOfThePick) {
  Tree t;
  ComponentApp app;
  platform::components::fs_scope(app.handle())->allow_directory(t.root / "picked", true);
  const fs::path sub = t.root / "picked" / "sub";
  const fs::path real = t.root / "picked" / "sub.real";
  std::atomic<bool> stop{false};
  // Another local process's part: the picked folder's directory becomes a link to elsewhere and back.
  std::thread swapper([&] {
    std::error_code ec;
    // stop is checked only at the top of a pass, so the last pass ends by moving the real
    // directory back, which the final read relies on.
    while (!stop) {
      fs::rename(sub, real, ec);
      fs::create_directory_symlink(t.root / "outside", sub, ec);
      std::this_thread::yield();
      fs::remove(sub, ec);
      fs::rename(real, sub, ec);
    }
  });
  int inside = 0, outside = 0;
  const std::string file = (sub / "hostname").string();
  for (int i = 0; i < 3000; ++i) {
    auto got = app.call("plugin:fs|read_text_file", {{"path", file}});
    if (got && *got == "secret") ++outside;
    if (got && *got == "inside") ++inside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0) << inside << " reads of the picked file";
  // Once the folder stays put, the same call reads it.
  EXPECT_EQ(app.call("plugin:fs|read_text_file", {{"path", file}}), Result<json>("inside"));
}

// read_dir gives each entry's kind as seen through it plus whether it is a link, so linkdir is
// both a directory and a link. linkfile leads outside and is refused by the scope, and exists on a
// path below a missing directory answers false.
TEST(FsComponent, ReadsAndListsStillWorkAlongPlainPaths) {
  Tree t;
  ComponentApp app;
  platform::components::fs_scope(app.handle())->allow_directory(t.root / "picked", true);
  auto listing = app.call("plugin:fs|read_dir", {{"path", (t.root / "picked").string()}});
  ASSERT_TRUE(listing) << listing.error();
  std::map<std::string, json> by_name;
  for (const auto& e : *listing) by_name[e["name"]] = e;
  // A link inside is listed as what it is, and as what it points to.
  EXPECT_EQ(by_name["linkdir"],
            json({{"name", "linkdir"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", true}}));
  EXPECT_EQ(by_name["sub"], json({{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}));
  // The link itself resolves outside the pick and is refused before anything opens.
  const std::string via_link = (t.root / "picked" / "linkfile").string();
  EXPECT_EQ(app.call("plugin:fs|read_text_file", {{"path", via_link}}),
            Result<json>(fail("forbidden path: " + via_link)));
  EXPECT_EQ(app.call("plugin:fs|exists", {{"path", (t.root / "picked" / "sub" / "none" / "x").string()}}),
            Result<json>(false));
}

// A FIFO and a directory in the pick are refused by all three read commands: the FIFO with "Not a
// regular file", the directory with the OS text for EISDIR.
TEST(FsComponent, SpecialFilesInAPickAreRefusedAtOnce) {
  Tree t;
  const fs::path fifo = t.root / "picked" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ComponentApp app;
  platform::components::fs_scope(app.handle())->allow_directory(t.root / "picked", true);
  // Without a writer, opening the FIFO for reading would wait for ever.
  for (const char* cmd : {"plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(app.call(cmd, {{"path", fifo.string()}}), Result<json>(fail("Not a regular file")));
    EXPECT_EQ(app.call(cmd, {{"path", (t.root / "picked" / "sub").string()}}),
              Result<json>(fail("Is a directory (os error 21)")));
  }
}

}  // namespace
}  // namespace vantorel::testing
