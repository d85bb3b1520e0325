/*
 * Runs real programs through run_program and find_on_path. The tests check that arguments reach
 * the program untouched and that stdout and stderr are both captured while the child still writes.
 * They also check that the child starts with empty input and default signal handling, and how exit
 * codes and signals are described. Finally they check that a program that cannot start yields the
 * OS error text, and how PATH is searched.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace vantorel {
namespace {

using testing::TempDir;
using testing::write_script;

TEST(RunProgram, PassesArgumentsVerbatimWithoutAShell) {
  // Shell syntax, an empty string, quotes, a leading dash and a glob. printf reuses its one [%s]
  // format for every extra argument, so each argument comes back bracketed exactly as given only
  // if no shell touched it.
  const std::vector<std::string> args = {"plain", "two words", "", "$(touch /tmp/x) `id` $HOME", "'\"\\", "-n", "*"};
  auto run = run_program("printf", [&] {
    std::vector<std::string> a = {"[%s]"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  ASSERT_TRUE(run) << run.error();
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]";
  EXPECT_EQ(run->out, expected);
  EXPECT_TRUE(run->success());
}

TEST(RunProgram, CapturesBothStreamsInFullWhileTheyFill) {
  TempDir dir;
  // Far more than a pipe holds, stderr first: reading one stream to its end
  // before the other would stall both sides.
  write_script(dir / "noisy",
               "head -c 3000000 /dev/zero | tr '\\0' e >&2\nhead -c 2000000 /dev/zero | tr '\\0' o\n"
               "echo tail >&2\nexit 3\n");
  // The script writes 3000000 e to stderr, then 2000000 o to stdout, then tail to stderr, and
  // exits with 3.
  auto run = run_program(dir / "noisy", {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, std::string(2000000, 'o'));
  EXPECT_EQ(run->err, std::string(3000000, 'e') + "tail\n");
  EXPECT_FALSE(run->success());
  EXPECT_EQ(run->status_text(), "exit status: 3");
}

TEST(RunProgram, GivesTheProgramEmptyInputAndCleanSignals) {
  // The test process itself ignores SIGPIPE, as the application does.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // cat finishes at once only if its input is empty; grep then prints the child's own blocked and
  // ignored signal masks as hex.
  auto run = run_program("sh", {"-c", "cat; exec grep -E '^Sig(Ign|Blk)' /proc/self/status"});
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(run) << run.error();
  // Set to all ones, so a parse that reads nothing cannot pass.
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(run->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << run->out;
  EXPECT_EQ(blocked, 0u);
  // Bit SIGPIPE-1 of the mask stands for SIGPIPE; the child must not inherit the parent's ignore.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
}

TEST(RunProgram, StatusTextNamesExitCodeOrSignal) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 255", "exit status: 255"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& [script, text] : cases) {
    // kill $$ makes the shell signal itself, so the exit is by signal and the text gives both the
    // number and the name.
    auto run = run_program("sh", {"-c", script});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status_text(), text) << script;
    EXPECT_EQ(run->success(), script == "exit 0") << script;
  }
}

TEST(RunProgram, ProgramThatCannotStartGivesTheOsError) {
  TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  // A directory given as the program gives Permission denied, and a bare name found nowhere on
  // PATH gives No such file or directory.
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "not-executable", "Permission denied (os error 13)"},
      {dir.path(), "Permission denied (os error 13)"},
      {"vantorel-no-such-program", "No such file or directory (os error 2)"},
  };
  for (const auto& [program, text] : cases) {
    auto run = run_program(program, {});
    ASSERT_FALSE(run) << program;
    EXPECT_EQ(run.error(), text) << program;
  }
}

TEST(FindOnPath, FirstExecutableRegularFileWins) {
  TempDir dir;
  // plain holds a tool that is not executable and subdir holds a directory named tool, and both
  // must be passed over. good and later each hold an executable script.
  for (auto d : {"plain", "subdir", "good", "later"}) ::mkdir((dir / d).c_str(), 0755);
  testing::write_file(dir / "plain/tool", "not executable");
  ::mkdir((dir / "subdir/tool").c_str(), 0755);
  write_script(dir / "good/tool", "");
  write_script(dir / "later/tool", "");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {dir / "plain" + ":" + dir / "subdir" + ":" + dir / "good" + ":" + dir / "later", dir / "good/tool"},
      {"::" + dir / "later/", dir / "later/tool"},
      {dir / "plain", std::nullopt},
      {"", std::nullopt},
  };
  // Empty entries before later/ do not stop the search, and its trailing slash is not doubled. A
  // PATH with no match, or an empty one, gives nothing.
  for (const auto& [path, found] : cases) {
    testing::ScopedEnv env("PATH", path);
    EXPECT_EQ(find_on_path("tool"), found) << path;
  }
  // With PATH unset, the search finds nothing either.
  testing::ScopedEnv unset("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace vantorel
