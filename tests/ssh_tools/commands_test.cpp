// The six local-tool commands as the page calls them, through the headless
// application's dispatcher.
#include <gtest/gtest.h>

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

class LocalToolCommands : public ::testing::Test {
 protected:
  HeadlessApp app_;
  TempDir dir_;
};

TEST_F(LocalToolCommands, ExportedTextReadsBackByteForByte) {
  const std::string texts[] = {
      "",
      "no final line break",
      "\xEF\xBB\xBF" "byte-order mark kept",
      "carriage\r\nreturns\r\n",
      "caf\xC3\xA9 \xF0\x9F\x94\x91 \xE2\x80\xA8",
      std::string("embedded\0nul", 12),
      std::string(3 << 20, 'x') + "end",
  };
  const std::string path = dir_ / "data.json";
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 24));
    auto exported = app_.call("export_data_to_file", {{"path", path}, {"data", text}});
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(*exported, json(nullptr));
    EXPECT_EQ(read_file(path), text);
    auto read = app_.call("read_data_from_file", {{"path", path}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, json(text));
  }
}

TEST_F(LocalToolCommands, ExportReplacesTheWholeFile) {
  const std::string path = dir_ / "existing";
  const std::pair<std::string, std::string> cases[] = {{"a much longer old content\n", "short"}, {"old", ""}};
  for (const auto& [old_text, new_text] : cases) {
    write_file(path, old_text);
    ASSERT_TRUE(app_.call("export_data_to_file", {{"path", path}, {"data", new_text}}));
    EXPECT_EQ(read_file(path), new_text);
  }
}

TEST_F(LocalToolCommands, NewExportFileGetsReadWriteModeUnderTheUmask) {
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  for (const auto& [mask, mode] : cases) {
    testing::ScopedUmask umask(mask);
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
    Result<json> answer;
  };
  const Case cases[] = {
      {"export_data_to_file", {{"path", dir_ / "missing/dir/out"}, {"data", "x"}},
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
  EXPECT_FALSE(exists(dir_ / "missing"));
}

TEST_F(LocalToolCommands, BadArgumentStopsTheCallBeforeTheBody) {
  const std::string out = dir_ / "out";
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  const Case cases[] = {
      {"export_data_to_file", json::object(), "path"},
      {"export_data_to_file", {{"path", 1}, {"data", 2}}, "path"},
      {"export_data_to_file", {{"path", out}, {"data", nullptr}}, "data"},
      {"read_data_from_file", {{"file", out}}, "path"},
      {"open_external_link", {{"url", json::array({"https://example.org"})}}, "url"},
      {"generate_ssh_key", {{"key_type", "ed25519"}}, "keyType"},
      {"generate_ssh_key", {{"keyType", "ed25519"}, {"email", 7}}, "email"},
  };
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
  EXPECT_EQ(*listed, (json{{"hasKeys", false}, {"keys", json::array()}, {"sshDir", dir_ / ".ssh"}}));

  // "email" null means none: the default comment.
  auto made = app_.call("generate_ssh_key", {{"keyType", "ed25519"}, {"email", nullptr}});
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ((*made)["success"], true) << made->dump();
  EXPECT_TRUE(read_file(dir_ / ".ssh/id_ed25519.pub").ends_with(" vantorel@local\n"));

  listed = app_.call("check_ssh_keys");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["keys"].size(), 1u);
  const std::string pub = (*made)["publicKey"];
  EXPECT_EQ((*listed)["keys"][0]["publicKeyContent"], pub.substr(0, pub.size() - 1));
  EXPECT_EQ((*listed)["keys"][0]["path"], (*made)["keyPath"]);
}

TEST_F(LocalToolCommands, SshCheckWithoutClient) {
  ScopedEnv path("PATH", dir_.path());
  EXPECT_EQ(app_.call("check_ssh_installation"),
            (json{{"error", "SSH not found in PATH"}, {"installed", false}, {"platform", "macos"}}));
}

TEST_F(LocalToolCommands, LinkGoesToTheSystemOpener) {
  ScopedEnv path("PATH", dir_.path() + ":" + std::getenv("PATH"));
  const std::pair<std::string, Result<json>> cases[] = {
      {"exit 0", json(nullptr)},
      {"exit 1", fail("Launcher \"xdg-open\" \"https://example.org/x\" failed with exit status: 1")},
  };
  for (const auto& [exit_line, answer] : cases) {
    write_script(dir_ / "xdg-open", "printf '%s' \"$*\" >" + dir_ / "opened" + "\n" + exit_line + "\n");
    EXPECT_EQ(app_.call("open_external_link", {{"url", "https://example.org/x"}}), answer);
    EXPECT_EQ(read_file(dir_ / "opened"), "https://example.org/x");
  }
}

}  // namespace
}  // namespace vantorel::desktop
