// Shells against the fixture's real sshd: start, typing, resizing, output
// decoding, large pastes and the end of a shell.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "shell_test_support.hpp"

namespace vantorel::shell_test {
namespace {

class Shell : public ShellFixture {};

TEST_F(Shell, BannerAndPromptArriveBeforeTheAnswerAndTypingEchoes) {
  connect_as("s");
  ASSERT_EQ(answer(open("s")), "ok");
  EXPECT_TRUE(has_shell("s"));
  // The drain ran before the answer: the prompt is there already.
  EXPECT_NE(sink->text("s").find("$ "), std::string::npos) << sink->text("s");
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.name, "ssh:terminal-data");
    EXPECT_EQ(e.session_id, "s");
    EXPECT_EQ(e.raw, e.text);
  }
  EXPECT_NE(run_in_shell("s", "echo hel''lo").find("hello"), std::string::npos);
  EXPECT_EQ(answer(write("s", "")), "ok");
  EXPECT_EQ(answer(close("s")), "ok");
  EXPECT_FALSE(has_shell("s"));
}

TEST_F(Shell, TerminalSizeReachesTheRemoteSide) {
  connect_as("s");
  struct Size {
    std::uint16_t cols, rows;
  };
  // Opened with the first size, then resized through the rest.
  const Size sizes[] = {{0, 0}, {132, 50}, {65535, 65535}, {80, 24}};
  ASSERT_EQ(answer(open("s", sizes[0].cols, sizes[0].rows)), "ok");
  for (const Size& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz.cols) + "x" + std::to_string(sz.rows));
    if (&sz != &sizes[0]) {
      ASSERT_EQ(answer(resize("s", sz.cols, sz.rows)), "ok");
    }
    const std::string out = run_in_shell("s", "stty size");
    EXPECT_NE(out.find(std::to_string(sz.rows) + " " + std::to_string(sz.cols) + "\r\n"), std::string::npos) << out;
  }
  EXPECT_EQ(answer(close("s")), "ok");
}

TEST_F(Shell, MainConnectionLendsItsCredentialsUnderTheCallersId) {
  connect_as("main-connection");
  ASSERT_EQ(answer(open("tab-7")), "ok");
  EXPECT_NE(run_in_shell("tab-7", "echo x$((2+3))y").find("x5y"), std::string::npos);
  for (const auto& e : sink->events()) EXPECT_EQ(e.session_id, "tab-7");
  EXPECT_EQ(answer(close("tab-7")), "ok");
}

TEST_F(Shell, LogoutLeavesAStaleEntryThatTheNextWriteRemoves) {
  connect_as("s");
  ASSERT_EQ(answer(open("s")), "ok");
  ASSERT_EQ(answer(write("s", "exit\n")), "ok");
  EXPECT_EQ(answer(wait_until_ended("s")), "Shell session disconnected");
  EXPECT_FALSE(has_shell("s"));
  EXPECT_EQ(answer(write("s", "x")), "Session not found");
  // A resize of a stale entry removes it silently.
  ASSERT_EQ(answer(open("s")), "ok");
  ASSERT_EQ(answer(write("s", "exit\n")), "ok");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(answer(resize("s", 100, 30)), "ok");
  EXPECT_FALSE(has_shell("s"));
}

// Output with 3- and 4-byte characters at every phase against the 8192-byte
// reads, taken while the page holds up deliveries so reads come back full.
TEST_F(Shell, CharactersSplitBetweenReadsArriveWhole) {
  connect_as("s");
  ASSERT_EQ(answer(open("s")), "ok");
  const std::string unit = "\xE2\x82\xAC\xF0\x9F\x98\x80";  // 7 bytes: boundaries drift through it
  std::string body;
  for (int i = 0; i < 40000; ++i) body += unit;
  const std::string dir = server.scratch_dir();
  write_file(dir + "/utf8.txt", body);

  const std::size_t from = sink->size("s");
  sink->stall(true);
  ASSERT_EQ(answer(write("s", "cat " + dir + "/utf8.txt; echo; echo END$((7*6))\n")), "ok");
  std::this_thread::sleep_for(1s);  // the output piles up in the channel meanwhile
  sink->stall(false);
  ASSERT_TRUE(sink->wait_for("s", "END42", from));
  const std::string out = sink->text("s");
  EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << "replacement character in the output";
  EXPECT_NE(out.find(body), std::string::npos);
  // Held-back bytes go in front of a full read, so some event is longer than one read.
  bool carried = false;
  for (const auto& e : sink->events()) carried = carried || e.text.size() > 8192;
  EXPECT_TRUE(carried);
  EXPECT_EQ(answer(close("s")), "ok");
}

TEST_F(Shell, MegabytePasteIsWrittenInFull) {
  connect_as("s");
  ASSERT_EQ(answer(open("s")), "ok");
  const std::string dir = server.scratch_dir();
  // Lines short enough for the terminal's line buffer, none of its control characters.
  std::string paste;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; paste.size() < (1u << 20); ++i) {
    paste += kAlphabet[(i * 7 + i / 64) % 64];
    if (i % 100 == 99) paste += '\n';
  }
  if (paste.back() != '\n') paste += '\n';
  ASSERT_EQ(answer(write("s", "cat > " + dir + "/paste.txt\n")), "ok");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(answer(write("s", paste)), "ok");
  ASSERT_EQ(answer(write("s", "\x04")), "ok");
  const std::size_t from = sink->size("s");
  ASSERT_EQ(answer(write("s", "echo END$((40+2))\n")), "ok");
  ASSERT_TRUE(sink->wait_for("s", "END42", from, 60s));
  const std::string got = read_file(dir + "/paste.txt");
  EXPECT_EQ(got.size(), paste.size());
  EXPECT_TRUE(got == paste) << "pasted bytes differ";
  EXPECT_EQ(answer(close("s")), "ok");
}

// Voluntary context switches of the threads started since `before`.
std::size_t switches_since(const std::set<std::string>& before) {
  std::size_t total = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || before.contains(e->d_name)) continue;
      std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoul(line.substr(24));
    }
    closedir(d);
  }
  return total;
}

std::set<std::string> current_tasks() {
  std::set<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// A shell with nothing to say sleeps: no wake-ups on a timer, while a key
// typed into it still comes back at once.
TEST_F(Shell, SilentShellSleepsUntilThereIsWork) {
  connect_as("s");
  const auto before = current_tasks();
  ASSERT_EQ(answer(open("s")), "ok");
  EXPECT_NE(run_in_shell("s", "echo awake").find("awake"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  const std::size_t start = switches_since(before);
  std::this_thread::sleep_for(1s);
  const std::size_t woken = switches_since(before) - start;
  // A loop that looked every 10 ms would wake about 100 times here.
  EXPECT_LT(woken, 10u) << "the silent shell woke " << woken << " times in a second";
  EXPECT_NE(run_in_shell("s", "echo still-here").find("still-here"), std::string::npos);
  EXPECT_EQ(answer(close("s")), "ok");
}

// A remote side that does not read: input piles up to the bound, a write
// past it is refused, and once the remote side reads, every accepted byte
// arrives once and in order.
TEST_F(Shell, InputPastTheBoundIsRefusedAndNothingQueuedIsLost) {
  connect_as("s");
  ASSERT_EQ(answer(open("s")), "ok");
  const std::string dir = server.scratch_dir();
  const std::string gate = dir + "/gate";
  ::unlink(gate.c_str());
  ASSERT_EQ(::mkfifo(gate.c_str(), 0666), 0);
  ::chmod(gate.c_str(), 0666);
  const std::size_t from = sink->size("s");
  ASSERT_EQ(answer(write("s", "stty raw -echo; echo READY$((1+1)); cat " + gate + " >/dev/null; sed '/^END$/q' > " +
                                  dir + "/input.txt; stty sane; echo DONE$((2+2))\n")),
            "ok");
  ASSERT_TRUE(sink->wait_for("s", "READY2", from));

  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto chunk = [&](std::size_t n) {
    std::string text = fmt::format("chunk {}\n", n);
    for (std::size_t i = 0; text.size() < (1u << 20); ++i) {
      text += kAlphabet[(i * 7 + n) % 64];
      if (i % 100 == 99) text += '\n';
    }
    text += '\n';
    return text;
  };
  std::string accepted;
  std::string refusal;
  for (std::size_t n = 0; n < 200 && refusal.empty(); ++n) {
    std::string text = chunk(n);
    if (Status s = write("s", text); s)
      accepted += text;
    else
      refusal = s.error();
  }
  EXPECT_EQ(refusal, "Shell write refused: more than 64 MiB of input would wait for the remote side");
  EXPECT_GE(accepted.size(), std::size_t{64} << 20);

  // Let the remote side read; the end line waits its turn behind the rest.
  if (int fd = ::open(gate.c_str(), O_WRONLY); fd >= 0) ::close(fd);
  const auto limit = std::chrono::steady_clock::now() + 120s;
  Status end = write("s", "END\n");
  while (!end && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
    end = write("s", "END\n");
  }
  ASSERT_EQ(answer(end), "ok");
  ASSERT_TRUE(sink->wait_for("s", "DONE4", from, 120s));
  const std::string got = read_file(dir + "/input.txt");
  EXPECT_EQ(got.size(), accepted.size() + 4);
  EXPECT_TRUE(got == accepted + "END\n") << "input lost or reordered";
  EXPECT_EQ(answer(close("s")), "ok");
}

}  // namespace
}  // namespace vantorel::shell_test
