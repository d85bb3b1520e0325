// Link opening with a stand-in opener, so no desktop is needed.
#include <gtest/gtest.h>

#include "local_tools/tools.hpp"
#include "support.hpp"

namespace vantorel::local_tools {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_script;

class OpenLink : public ::testing::Test {
 protected:
  // Records its arguments one per line and where its standard streams lead.
  std::string opener(const std::string& exit_line = "exit 0") {
    const std::string path = dir_ / "opener";
    // Each argument is printed in brackets on its own line, so an empty argument shows as "[]" and
    // one with spaces stays a single entry; the fds file gets the targets of the shell's standard
    // input, output and error via /proc, which works only on Linux.
    write_script(path, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >" + dir_ / "args" + "\n" +
                           "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n" + "echo \"$fds\" >" +
                           dir_ / "fds" + "\n" + "echo noise; echo more noise >&2\n" + exit_line + "\n");
    return path;
  }
  std::string args() const { return read_file(dir_ / "args"); }
  TempDir dir_;
};

TEST_F(OpenLink, HandsTheAddressOverUnchangedAsTheOnlyArgument) {
  // Each address must reach the opener as exactly one argument, byte for byte, so shell
  // metacharacters, a leading dash and the empty string (expected as "[]") must not be interpreted
  // or dropped.
  const std::string urls[] = {
      "https://example.org/a?b=c&d=e#f",
      "mailto:someone@example.org",
      "https://example.org/with space/\"quote\"/'single'/$(id)/`id`;rm -rf x",
      "-not-an-option",
      "/etc/passwd",
      "",
  };
  const std::string program = opener();
  for (const auto& url : urls) {
    auto opened = open_external_link(url, program);
    ASSERT_TRUE(opened) << url << ": " << opened.error();
    EXPECT_EQ(args(), "[" + url + "]\n");
    // All three standard streams of the opener must be /dev/null.
    EXPECT_EQ(read_file(dir_ / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  }
}

TEST_F(OpenLink, OpenerThatRefusesGivesTheLauncherMessage) {
  // "kill -KILL $$" kills the script's own shell, so the launcher sees signal 9 rather than an
  // exit status.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 4", "exit status: 4"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
  };
  for (const auto& [exit_line, status] : cases) {
    const std::string program = opener(exit_line);
    auto opened = open_external_link("https://example.org/a\"b", program);
    ASSERT_FALSE(opened) << exit_line;
    // The message quotes program and address, with the double quote inside the address escaped by
    // a backslash.
    EXPECT_EQ(opened.error(), "Launcher \"" + program + "\" \"https://example.org/a\\\"b\" failed with " + status);
  }
}

TEST_F(OpenLink, OpenerThatCannotStartGivesTheOsError) {
  auto opened = open_external_link("https://example.org", dir_ / "no-such-opener");
  ASSERT_FALSE(opened);
  // The program fails to start, so the error is the OS text for ENOENT, number 2.
  EXPECT_EQ(opened.error(), "No such file or directory (os error 2)");
}

TEST_F(OpenLink, DefaultOpenerIsLookedUpOnPath) {
  // A default opener with a slash in its name is not searched on PATH, so renaming the script
  // could not stand in for it.
  if (default_link_opener().find('/') != std::string::npos) GTEST_SKIP() << "the opener has a fixed path here";
  const std::string program = opener();
  ::rename(program.c_str(), (dir_ / default_link_opener()).c_str());
  // dir_ goes first on PATH so the renamed script is found before any real opener.
  testing::ScopedEnv path("PATH", dir_.path() + ":" + std::getenv("PATH"));
  auto opened = open_external_link("https://example.org/default");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(args(), "[https://example.org/default]\n");
}

}  // namespace
}  // namespace vantorel::local_tools
