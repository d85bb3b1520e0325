// Local paths: the join rules side by side, and the one opener of files that
// must be regular, against real files, a directory and a FIFO.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "fixtures/temp_dir.hpp"

namespace vantorel {
namespace {

// One input pair with its expected result under each JoinRule. The rows show that the rules differ
// only when dir is empty or name is absolute. No rule tidies paths: doubled slashes and ..
// survive, a trailing slash on dir is not doubled, and an empty name leaves a trailing slash.
struct JoinCase {
  const char* dir;
  const char* name;
  const char* from_root;     // JoinRule::empty_is_root
  const char* adds_nothing;  // JoinRule::empty_adds_nothing
  const char* replaces;      // JoinRule::absolute_replaces
};

TEST(JoinPath, EachRuleDiffersOnlyWhereItSays) {
  // clang-format off
  const JoinCase cases[] = {
      {"/home/u", ".ssh",  "/home/u/.ssh", "/home/u/.ssh", "/home/u/.ssh"},
      {"/home/u/", ".ssh", "/home/u/.ssh", "/home/u/.ssh", "/home/u/.ssh"},
      {"/", "etc",         "/etc",         "/etc",         "/etc"},
      {"", "f",            "/f",           "f",            "f"},
      {"", "/abs",         "//abs",        "/abs",         "/abs"},
      {"d", "/abs",        "d//abs",       "d//abs",       "/abs"},
      {"d//", "f",         "d//f",         "d//f",         "d//f"},
      {"d", "",            "d/",           "d/",           "d/"},
      {"d", "../up",       "d/../up",      "d/../up",      "d/../up"},
      {"d", "a/b",         "d/a/b",        "d/a/b",        "d/a/b"},
      {"", "",             "/",            "",             ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    // With no rule given, join_path behaves as empty_is_root.
    EXPECT_EQ(join_path(c.dir, c.name), c.from_root);
    EXPECT_EQ(join_path(c.dir, c.name, JoinRule::empty_adds_nothing), c.adds_nothing);
    EXPECT_EQ(join_path(c.dir, c.name, JoinRule::absolute_replaces), c.replaces);
  }
}

// directory_is_eisdir picks how a directory is refused: with the EISDIR text a read would give, or
// with the caller's text for other kinds. open_errno is the value expected in the out-parameter;
// the regular file and the rows refused with the caller's text expect 0.
struct OpenCase {
  const char* what;
  std::string path;
  bool directory_is_eisdir;
  std::optional<std::string> error;  // none: opens
  int open_errno;
};

TEST(OpenRegular, RefusesEveryOtherKindWithoutBlocking) {
  testing::TempDir dir;
  const std::string file = dir / "file";
  const std::string fifo = dir / "fifo";
  ASSERT_TRUE(write_file(file, "12345"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string other = "other kind";
  const OpenCase cases[] = {
      {"regular", file, false, std::nullopt, 0},
      {"directory as the other kinds", dir.path(), false, other, 0},
      {"directory as reading it would", dir.path(), true, os_error_text(EISDIR), EISDIR},
      // A FIFO without a writer would hold a blocking open forever.
      {"fifo", fifo, true, other, 0},
      {"missing", dir / "none", true, os_error_text(ENOENT), ENOENT},
      {"below a file", file + "/x", true, os_error_text(ENOTDIR), ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at -1 so each row proves the out-parameter was written, 0 included.
    int open_errno = -1;
    auto got = open_regular(c.path, O_RDONLY, 0, {other, c.directory_is_eisdir}, &open_errno);
    EXPECT_EQ(open_errno, c.open_errno);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    // Size of the five bytes written above.
    EXPECT_EQ(got->size, 5);
    // The descriptor handed back must be in blocking mode and marked close-on-exec.
    const int flags = ::fcntl(got->fd.get(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "handed back in blocking mode";
    EXPECT_NE(::fcntl(got->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

}  // namespace
}  // namespace vantorel
