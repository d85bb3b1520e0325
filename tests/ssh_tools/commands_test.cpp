// The six local-tool commands as the page calls them, through the headless
// application's dispatcher.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "headless_app.hpp"
#include "support.hpp"

namespace vantorel::desktop {
namespace {

using testing::exists;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Each test gets its own HeadlessApp, which dispatches commands by name with JSON arguments, and
// its own TempDir; dir_ / name gives a path string inside it.
class LocalToolCommands : public ::testing::Test {
 protected:
  HeadlessApp app_;
  TempDir dir_;
};

TEST_F(LocalToolCommands, ExportedTextReadsBackByteForByte) {
  // The cases cover empty text, text without a final newline, a BOM, CRLF, multi-byte UTF-8, an
  // embedded NUL and a 3 MiB body. The NUL case passes length 12, since the literal alone would
  // stop at the NUL; 3 << 20 is 3145728 bytes.
  const std::string texts[] = {
      "",
      "no final line break",
      "\uFEFFbyte-order mark kept",
      "carriage\r\nreturns\r\n",
      "caf\xC3\xA9 \xF0\x9F\x94\x91 \xE2\x80\xA8",
      std::string("embedded\0nul", 12),
      std::string(3 << 20, 'x') + "end",
  };
  const std::string path = dir_ / "data.json";
  for (const auto& text : texts) {
    // Only the first 24 bytes go into the trace, so the 3 MiB case does not flood a failure
    // message.
    SCOPED_TRACE(text.substr(0, 24));
    auto exported = app_.call("export_data_to_file", {{"path", path}, {"data", text}});
    ASSERT_TRUE(exported) << exported.error();
    // A successful export answers JSON null, not an echo of the data.
    EXPECT_EQ(*exported, json(nullptr));
    EXPECT_EQ(read_file(path), text);
    auto read = app_.call("read_data_from_file", {{"path", path}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, json(text));
  }
}

TEST_F(LocalToolCommands, ExportReplacesTheWholeFile) {
  const std::string path = dir_ / "existing";
  // The first case writes shorter text over longer text, which shows the old tail is cut off
  // rather than left after the new bytes. The second case empties the file.
  const std::pair<std::string, std::string> cases[] = {{"a much longer old content\n", "short"}, {"old", ""}};
  for (const auto& [old_text, new_text] : cases) {
    write_file(path, old_text);
    ASSERT_TRUE(app_.call("export_data_to_file", {{"path", path}, {"data", new_text}}));
    EXPECT_EQ(read_file(path), new_text);
  }
}

TEST_F(LocalToolCommands, NewExportFileGetsReadWriteModeUnderTheUmask) {
  // Each pair is a umask and the expected mode. The {0, 0666} case shows the file is asked for as
  // 0666 and the umask removes bits: 0666 & ~022 = 0644.
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  for (const auto& [mask, mode] : cases) {
    testing::ScopedUmask umask(mask);
    // Each mask gets its own fresh file, named by the mask in octal, so every check sees the mode
    // set at creation.
    const std::string path = dir_ / fmt::format("mode-{:o}", mask);
    ASSERT_TRUE(app_.call("export_data_to_file", {{"path", path}, {"data", "x"}}));
    EXPECT_EQ(testing::mode_of(path), mode) << std::oct << mask;
  }
}

TEST_F(LocalToolCommands, FileFailuresGiveTheirErrorTexts) {
  ::mkdir((dir_ / "a-directory").c_str(), 0755);
  write_file(dir_ / "latin1", "caf\xE9");
  write_file(dir_ / "cut", "ok \xE2\x82");
  write_file(dir_ / "empty", "");
  struct Case {
    std::string command;
    json args;
    // answer holds the whole Result compared with ==, so an error must match exactly, the OS
    // wording and "(os error N)" included.
    Result<json> answer;
  };
  // An empty path fails as not found. "cut" ends inside a multi-byte sequence and is refused like
  // the Latin-1 file. An empty file still reads as "".
  const Case cases[] = {
      {"export_data_to_file",
       {{"path", dir_ / "missing/dir/out"}, {"data", "x"}},
       fail("No such file or directory (os error 2)")},
      {"export_data_to_file", {{"path", dir_ / "a-directory"}, {"data", "x"}}, fail("Is a directory (os error 21)")},
      {"export_data_to_file", {{"path", ""}, {"data", "x"}}, fail("No such file or directory (os error 2)")},
      {"read_data_from_file", {{"path", dir_ / "nothing-here"}}, fail("No such file or directory (os error 2)")},
      {"read_data_from_file", {{"path", dir_ / "a-directory"}}, fail("Is a directory (os error 21)")},
      {"read_data_from_file", {{"path", dir_ / "latin1"}}, fail("stream did not contain valid UTF-8")},
      {"read_data_from_file", {{"path", dir_ / "cut"}}, fail("stream did not contain valid UTF-8")},
      {"read_data_from_file", {{"path", dir_ / "empty"}}, json("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(app_.call(c.command, c.args), c.answer);
  }
  // A failed export must not create the missing parent directories.
  EXPECT_FALSE(exists(dir_ / "missing"));
}

TEST_F(LocalToolCommands, BadArgumentStopsTheCallBeforeTheBody) {
  const std::string out = dir_ / "out";
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  // The cases are a missing key, a wrong JSON type, null where text is needed, a misnamed key and
  // the snake_case spelling of keyType. Each error must name both the key and the command in
  // backticks.
  const Case cases[] = {
      {"export_data_to_file", json::object(), "path"},
      {"export_data_to_file", {{"path", 1}, {"data", 2}}, "path"},
      {"export_data_to_file", {{"path", out}, {"data", nullptr}}, "data"},
      {"read_data_from_file", {{"file", out}}, "path"},
      {"open_external_link", {{"url", json::array({"https://example.org"})}}, "url"},
      {"generate_ssh_key", {{"key_type", "ed25519"}}, "keyType"},
      {"generate_ssh_key", {{"keyType", "ed25519"}, {"email", 7}}, "email"},
  };
  // HOME points into the temp dir, so a generate_ssh_key call that got past its arguments would
  // leave dir_/.ssh, which is checked at the end.
  ScopedEnv home("HOME", dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto answer = app_.call(c.command, c.args);
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_NE(answer.error().find("`" + c.key + "`"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("`" + c.command + "`"), std::string::npos) << answer.error();
  }
  EXPECT_FALSE(exists(out));
  EXPECT_FALSE(exists(dir_ / ".ssh"));
}

TEST_F(LocalToolCommands, KeyCommandsWorkOnTheHomeDirectory) {
  ScopedEnv home("HOME", dir_.path());
  auto listed = app_.call("check_ssh_keys");
  ASSERT_TRUE(listed) << listed.error();
  // Before any key exists, the listing is empty and still reports sshDir.
  EXPECT_EQ(*listed, (json{{"hasKeys", false}, {"keys", json::array()}, {"sshDir", dir_ / ".ssh"}}));

  // "email" null means none: the default comment.
  auto made = app_.call("generate_ssh_key", {{"keyType", "ed25519"}, {"email", nullptr}});
  ASSERT_TRUE(made) << made.error();
  // success is a field of the value: a Result that holds a value can still report failure this
  // way, as the email cases below show.
  ASSERT_EQ((*made)["success"], true) << made->dump();
  EXPECT_TRUE(read_file(dir_ / ".ssh/id_ed25519.pub").ends_with(" vantorel@local\n"));

  listed = app_.call("check_ssh_keys");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["keys"].size(), 1u);
  const std::string pub = (*made)["publicKey"];
  // The listing gives the public key with its trailing newline stripped, so it equals publicKey
  // without its last character.
  EXPECT_EQ((*listed)["keys"][0]["publicKeyContent"], pub.substr(0, pub.size() - 1));
  EXPECT_EQ((*listed)["keys"][0]["path"], (*made)["keyPath"]);
}

TEST_F(LocalToolCommands, SshCheckWithoutClient) {
  // PATH holds only the empty temp dir, so no ssh program can be found.
  ScopedEnv path("PATH", dir_.path());
  EXPECT_EQ(app_.call("check_ssh_installation"),
            (json{{"error", "SSH not found in PATH"}, {"installed", false}, {"platform", "macos"}}));
}

TEST_F(LocalToolCommands, LinkGoesToTheSystemOpener) {
  // The temp dir comes first on PATH, so the script written there answers for xdg-open.
  ScopedEnv path("PATH", dir_.path() + ":" + std::getenv("PATH"));
  // A non-zero exit becomes an error quoting the program, the URL and the exit status.
  const std::pair<std::string, Result<json>> cases[] = {
      {"exit 0", json(nullptr)},
      {"exit 1", fail("Launcher \"xdg-open\" \"https://example.org/x\" failed with exit status: 1")},
  };
  for (const auto& [exit_line, answer] : cases) {
    // The script writes its arguments, with no newline, into "opened" and then exits with the
    // case's status; each case overwrites the file.
    write_script(dir_ / "xdg-open", "printf '%s' \"$*\" >" + dir_ / "opened" + "\n" + exit_line + "\n");
    EXPECT_EQ(app_.call("open_external_link", {{"url", "https://example.org/x"}}), answer);
    // The URL reaches the opener even when the opener then fails.
    EXPECT_EQ(read_file(dir_ / "opened"), "https://example.org/x");
  }
}

// A value with a NUL byte would reach open(), the opener or ssh-keygen cut at
// the NUL; the whole value is refused instead and nothing is touched.
TEST_F(LocalToolCommands, NulByteRefusesTheValueBeforeAnythingIsDone) {
  write_file(dir_ / "x", "contents of x");
  ScopedEnv path("PATH", dir_.path() + ":" + std::getenv("PATH"));
  // This script would record any call, so a missing "opened" at the end proves the opener never
  // ran.
  write_script(dir_ / "xdg-open", "printf '%s' \"$*\" >" + dir_ / "opened" + "\n");
  // The explicit length keeps the NUL; a bare "\0" literal would give an empty std::string.
  const std::string nul("\0", 1);
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Both a NUL inside a value and a value that is only a NUL are refused, and the text names the
  // argument.
  const Case cases[] = {
      {"export_data_to_file",
       {{"path", dir_ / "y" + nul + "z"}, {"data", "written"}},
       "Invalid path: it contains a NUL byte"},
      {"export_data_to_file", {{"path", nul}, {"data", "written"}}, "Invalid path: it contains a NUL byte"},
      {"read_data_from_file", {{"path", dir_ / "x" + nul + "zzz"}}, "Invalid path: it contains a NUL byte"},
      {"open_external_link",
       {{"url", "https://example.com/" + nul + ";evil"}},
       "Invalid url: it contains a NUL byte"},
      {"open_external_link", {{"url", nul}}, "Invalid url: it contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(app_.call(c.command, c.args), Result<json>(fail(c.error)));
  }
  // No file named by the part before the NUL is created, and x is untouched even though its name
  // starts a refused path.
  EXPECT_FALSE(exists(dir_ / "y"));
  EXPECT_FALSE(exists(dir_ / "opened"));
  EXPECT_EQ(read_file(dir_ / "x"), "contents of x");
}

// The comment ends the line of the public key file: only a line break or a
// NUL could end it early and add a key line of the page's choosing. Every
// other character is written as ssh-keygen writes it.
TEST_F(LocalToolCommands, KeyCommentIsRefusedOnlyForWhatBreaksItsLine) {
  ScopedEnv home("HOME", dir_.path());
  struct Case {
    std::string email;
    std::string error;  // "": the key is made with this comment
  };
  // The first four comments hold NUL, LF or CR and must be refused. Tab, DEL, escape sequences,
  // bell and other multi-byte text are accepted and written as given.
  const Case cases[] = {
      {std::string("me\0x", 4), "Invalid email \"me\\0x\": it must not contain control characters"},
      {"a@b\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE attacker",
       "Invalid email \"a@b\\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE attacker\": it must not contain control "
       "characters"},
      {"a@b\r", "Invalid email \"a@b\\r\": it must not contain control characters"},
      {"\r\n", "Invalid email \"\\r\\n\": it must not contain control characters"},
      {"tab\there", ""},
      {"del\x7f", ""},
      {"esc\x1b[31m bell\a", ""},
      {"jos\xC3\xA9 <j@example.org> \xF0\x9F\x94\x91", ""},
      {"\xE2\x80\xA8 line separator", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.email).dump());
    auto made = app_.call("generate_ssh_key", {{"keyType", "ed25519"}, {"email", c.email}});
    if (!c.error.empty()) {
      // A refused comment gives a Result holding a value with success false, not a failed call.
      EXPECT_EQ(made, (json{{"error", c.error}, {"success", false}}));
      EXPECT_FALSE(exists(dir_ / ".ssh/id_ed25519"));
      EXPECT_FALSE(exists(dir_ / ".ssh/id_ed25519.pub"));
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ((*made)["success"], true) << made->dump();
    const std::string pub = read_file(dir_ / ".ssh/id_ed25519.pub");
    EXPECT_TRUE(pub.ends_with(" " + c.email + "\n")) << pub;
    // Exactly one newline shows the comment did not start a second line.
    EXPECT_EQ(std::count(pub.begin(), pub.end(), '\n'), 1);
    EXPECT_EQ((*made)["publicKey"], pub);
    // Removing .ssh lets the next case generate again, because an existing key is answered with an
    // error.
    std::filesystem::remove_all(dir_ / ".ssh");
  }
}

// FIFOs and devices never end or never answer; a huge file is not read.
TEST_F(LocalToolCommands, SpecialAndHugeFilesAreRefusedAtOnceForReading) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  { std::ofstream sparse(dir_ / "huge", std::ios::binary); }
  // Makes the file one byte over 1 GiB ((1 << 30) + 1) by extending it, without writing its
  // contents.
  ASSERT_EQ(::truncate((dir_ / "huge").c_str(), (off_t{1} << 30) + 1), 0);
  // Opening the FIFO for reading would wait for a writer, /dev/zero never ends and /dev/null is a
  // character device, so all three must be refused as not regular files.
  const std::pair<std::string, std::string> cases[] = {
      {dir_ / "fifo", "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
      {"/dev/null", "Not a regular file"},
      {dir_ / "huge", "File too large: more than 1 GiB"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    // The third argument limits how long the call may take, so a hang fails the case instead of
    // stalling the suite.
    EXPECT_EQ(app_.call("read_data_from_file", {{"path", path}}, std::chrono::seconds(20)),
              Result<json>(fail(error)));
  }
}

// An export writes to whatever the path opens: a device, a FIFO that has a
// reader. Only a FIFO without one would hold the call; it fails at once.
TEST_F(LocalToolCommands, ExportWritesToDevicesAndToFifosWithAReader) {
  auto text = [](const Result<json>& r) { return r ? r->dump() : "error: " + r.error(); };
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With no reader, the export must fail at once with errno 6, which POSIX gives a non-blocking
  // write-only open of a FIFO without a reader.
  EXPECT_EQ(text(app_.call("export_data_to_file", {{"path", fifo}, {"data", "x"}}, std::chrono::seconds(20))),
            "error: No such device or address (os error 6)");
  EXPECT_EQ(text(app_.call("export_data_to_file", {{"path", "/dev/null"}, {"data", "into the void"}})), "null");

  // 1 << 20 is 1048576 bytes, plus "end", more than a pipe buffers, so the export must keep
  // writing while this side reads.
  const std::string data = std::string(1 << 20, 'f') + "end";  // more than a pipe holds
  // Non-blocking, so this open returns at once and a reader exists before the export opens the
  // FIFO. An empty read then fails with EAGAIN, hence the sleep below.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto exported = app_.call_async("export_data_to_file", {{"path", fifo}, {"data", data}});
  std::string got;
  char chunk[65536];
  // Reads until every byte has arrived or 20 s pass; a read that returns nothing sleeps 5 ms and
  // loops.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       got.size() < data.size() && std::chrono::steady_clock::now() < until;) {
    const ssize_t n = ::read(reader, chunk, sizeof chunk);
    if (n > 0)
      got.append(chunk, static_cast<std::size_t>(n));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(exported.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(text(exported.get()), "null");
  ::close(reader);
  EXPECT_EQ(got.size(), data.size());
  // Compared with == rather than EXPECT_EQ, so a mismatch does not print megabytes.
  EXPECT_TRUE(got == data);
}

// Openers that wait (for a browser to start, say) hold only themselves: all
// of them run at once, and other commands are answered meanwhile.
TEST_F(LocalToolCommands, SlowOpenersLeaveEveryOtherCommandAnswered) {
  // Four openers per hardware thread, and at least four, so a limit tied to the core count would
  // leave some unstarted.
  const unsigned openers = 4 * std::max(1u, std::thread::hardware_concurrency());
  ScopedEnv path("PATH", dir_.path() + ":" + std::getenv("PATH"));
  ScopedEnv home("HOME", dir_.path());
  // Each opener creates started.<its pid>, then polls every 0.05 s until "release" exists.
  write_script(dir_ / "xdg-open", "touch " + dir_ / "started.$$" + "\n" + "while [ ! -e " + dir_ / "release" +
                                      " ]; do sleep 0.05; done\n");
  std::vector<std::future<Result<json>>> links;
  for (unsigned i = 0; i < openers; ++i)
    links.push_back(app_.call_async("open_external_link", {{"url", fmt::format("https://example.org/{}", i)}}));

  // Counts the started.* files in dir_, one per running opener.
  auto started = [&] {
    unsigned n = 0;
    if (DIR* d = ::opendir(dir_.path().c_str())) {
      while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with("started.");
      ::closedir(d);
    }
    return n;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (started() < openers && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started(), openers) << "openers did not all run at once";

  struct Case {
    std::string command;
    Result<json> answer;
  };
  // These are answered while every opener still waits. All three get the path dir_/none, where
  // read_data_from_file finds nothing.
  const Case others[] = {
      {"check_ssh_keys", json{{"hasKeys", false}, {"keys", json::array()}, {"sshDir", dir_ / ".ssh"}}},
      {"ssh_disconnect_all", json(nullptr)},
      {"read_data_from_file", fail("No such file or directory (os error 2)")},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(app_.call(c.command, {{"path", dir_ / "none"}}, std::chrono::seconds(10)), c.answer);
  }
  // No opener may have answered yet, since "release" does not exist.
  for (auto& link : links)
    EXPECT_EQ(link.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "an opener answered early";

  // Once "release" exists, every script exits 0, so each opener must answer null.
  write_file(dir_ / "release", "");
  for (auto& link : links) {
    ASSERT_EQ(link.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(link.get(), json(nullptr));
  }
}

}  // namespace
}  // namespace vantorel::desktop
