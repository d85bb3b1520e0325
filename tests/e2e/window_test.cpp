// The real `vantorel` in a real WebKitGTK window under Xvfb, with the page
// served on 127.0.0.1:1420 by the test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "fixtures/files.hpp"
#include "fixtures/ssh_server.hpp"
#include "window_fixture.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Adds nothing to the fixture; it exists to name the test group.
class WindowTest : public WindowFixture {};

TEST_F(WindowTest, MainWindowOpensAtTheDevelopmentRootAndDrawsThePage) {
  // Reports the address the window opened and whether the bridge's `invoke` is a function.
  launch(R"JS(report("loaded", { href: location.href, bridge: typeof window.vantorel.invoke });)JS");
  const json loaded = report("loaded");
  EXPECT_EQ(loaded["href"], "http://localhost:1420/");
  EXPECT_EQ(loaded["bridge"], "function");
  // The root must have been requested as "/", never through "/index.html".
  for (const auto& p : server_->paths()) EXPECT_NE(p, "/index.html");

  auto win = display_.wait_for_window("Vantorel", kStartup);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->width, 1200);
  EXPECT_EQ(win->height, 800);
  EXPECT_EQ(display_.count_windows("Vantorel"), 1);
  // The page's background, drawn below the menu bar.
  bool drawn = false;
  // Polls up to 100 times at 100 ms, about 10 seconds, for the page's colour at (600, 500) in the
  // window.
  for (int i = 0; i < 100 && !drawn; ++i) {
    auto px = display_.pixel(win->id, 600, 500);
    drawn = px && px->r == 0x12 && px->g == 0x34 && px->b == 0x56;
    if (!drawn) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(drawn) << "the page's colour never showed in the window";
}

TEST_F(WindowTest, PageCallsAreRoutedToTheDispatcher) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected_error_part;
  };
  // Each call must fail with an error containing its part: names are matched exactly, so a
  // different case or a trailing space is an unknown command, and bad argument types name the
  // field.
  const Case cases[] = {
      // A session command's body runs: AppState was there for the page's first call.
      {"ssh_execute_command", R"({"sessionId": "none", "command": "true"})", "Session not found"},
      {"nope", "{}", "Command nope not found"},
      {"Check_ssh_keys", "{}", "Command Check_ssh_keys not found"},
      {"ssh_write ", "{}", "Command ssh_write  not found"},
      {"sftp_upload", "{}", "sessionId"},
      {"ssh_resize", R"({"sessionId": "s", "cols": 80.5, "rows": 24})", "cols"},
      {"generate_ssh_key", R"({"keyType": "ed25519", "email": 7})", "email"},
  };
  std::string js = "const cases = [";
  // The command is JSON-quoted, while `args` is pasted in as a JavaScript object literal.
  for (const auto& c : cases) js += "[" + json(c.command).dump() + "," + c.args + "],";
  js += R"JS(];
    Promise.all(cases.map(([cmd, args]) => settle(window.vantorel.invoke(cmd, args)))).then((r) => report("results", r));)JS";
  launch(js);
  const json results = report("results");
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    EXPECT_EQ(results[i]["ok"], false);
    EXPECT_NE(results[i].value("error", "").find(cases[i].expected_error_part), std::string::npos) << results[i];
  }
}

TEST_F(WindowTest, ExportDataToFileWritesThroughTheWindow) {
  const std::string path = scratch("export.txt");
  // `json(path).dump()` quotes the path for JavaScript; the C++ "\\n" reaches the script as the
  // escape \n, so the file must end with a newline byte.
  launch("settle(window.vantorel.invoke('export_data_to_file', {path: " + json(path).dump() +
         ", data: 'päge data\\n'})).then((r) => report('export', r));");
  const json r = report("export");
  // A successful export answers with a null value.
  EXPECT_EQ(r, json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(read_file(path), "päge data\n");
}

TEST_F(WindowTest, ShellOutputReachesThePageListener) {
  SshServer& ssh = SshServer::shared();
  const json config = {
      {"host", ssh.host()}, {"port", ssh.port()}, {"username", ssh.user()}, {"password", ssh.password()}};
  // The listener is registered before connecting, so no output of the session is missed.
  launch("const config = " + config.dump() + ";" + R"JS(
    let output = "";
    let events = 0;
    (async () => {
      await window.vantorel.listen("ssh:terminal-data", (ev) => {
        if (ev.payload.sessionId !== "e2e") return;
        events++;
        output += ev.payload.data.output;
        if (output.includes("marker-42")) report("shell", { events, output, raw: typeof ev.payload.data.raw });
      });
      const connected = await settle(window.vantorel.invoke("ssh_connect", { sessionId: "e2e", config }));
      report("connect", connected);
      const opened = await settle(window.vantorel.invoke("ssh_open_shell", { sessionId: "e2e", cols: 80, rows: 24 }));
      report("open", opened);
      await window.vantorel.invoke("ssh_write", { sessionId: "e2e", data: "echo marker-$((6*7))\n" });
    })().catch((e) => report("failure", String(e)));
  )JS");
  EXPECT_EQ(report("connect"), json({{"ok", true}, {"value", {{"success", true}}}}));
  EXPECT_EQ(report("open"), json({{"ok", true}, {"value", {{"success", true}}}}));
  const json shell = report("shell");
  // Output may arrive split over several events; only the joined text is checked.
  EXPECT_GE(shell.value("events", 0), 1);
  EXPECT_NE(shell.value("output", "").find("marker-42"), std::string::npos);
}

// A listing's answer, written as text by the command, reaches the page as
// the value its JSON tree gives, whatever the names hold.
TEST_F(WindowTest, AListingReachesThePageAsItsJsonValue) {
  SshServer& ssh = SshServer::shared();
  const std::string dir = ssh.scratch_dir();
  struct Entry {
    std::string name;    // as created
    std::string listed;  // as the page gets it: "" when not UTF-8
  };
  // Names cover quotes, backslashes, control characters and multi-byte UTF-8; the one with byte FF
  // is not UTF-8 and is expected with empty name and path.
  const std::vector<Entry> entries = {
      {"plain", "plain"},
      {"quote\"d \\ back", "quote\"d \\ back"},
      {"ctl \x01\x1f\t\n", "ctl \x01\x1f\t\n"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91 \xE2\x80\xA8", "caf\xC3\xA9 \xF0\x9F\x94\x91 \xE2\x80\xA8"},
      {"bad\xFF", ""},
  };
  // Every file holds 5 bytes, matching the expected size of 5.
  for (const auto& e : entries) write_file(dir + "/" + e.name, "12345");
  const json config = {
      {"host", ssh.host()}, {"port", ssh.port()}, {"username", ssh.user()}, {"password", ssh.password()}};
  launch("const config = " + config.dump() + "; const dir = " + json(dir).dump() + ";" + R"JS(
    (async () => {
      await window.vantorel.invoke("ssh_connect", { sessionId: "e2e-list", config });
      report("list", await settle(window.vantorel.invoke("sftp_list", { sessionId: "e2e-list", path: dir })));
    })().catch((e) => report("failure", String(e)));
  )JS");
  const json listed = report("list");
  ASSERT_EQ(listed.value("ok", false), true) << listed.dump();
  EXPECT_EQ(listed["value"]["success"], true);
  std::vector<json> files = listed["value"]["files"];
  std::vector<json> expected;
  for (auto& f : files) f.erase("modified");  // the server's clock
  for (const auto& e : entries)
    expected.push_back(
        {{"isDir", false}, {"name", e.listed}, {"path", e.listed.empty() ? "" : dir + "/" + e.listed}, {"size", 5}});
  // Ordering both lists by their JSON text makes the comparison independent of the order the
  // server lists entries in.
  auto by_text = [](const json& a, const json& b) { return a.dump() < b.dump(); };
  std::sort(files.begin(), files.end(), by_text);
  std::sort(expected.begin(), expected.end(), by_text);
  EXPECT_EQ(json(files), json(expected));
}

TEST_F(WindowTest, CallsWithoutTheCallKeyGetNoAnswerAndDoNothing) {
  const std::string wrong = scratch("wrong-key.txt");
  const std::string missing = scratch("no-key.txt");
  const std::string signed_call = scratch("signed.txt");
  // The first message carries a made-up key, the second none; only the third goes through the
  // bridge's `invoke`.
  launch(
      "const channel = window.webkit.messageHandlers.vantorel;"
      "channel.postMessage(JSON.stringify({key: '00000000000000000000000000000000', id: 'f1', "
      "cmd: 'export_data_to_file', args: {path: " +
      json(wrong).dump() +
      ", data: 'x'}}));"
      "channel.postMessage(JSON.stringify({id: 'f2', cmd: 'export_data_to_file', args: {path: " +
      json(missing).dump() +
      ", data: 'x'}}));"
      "settle(window.vantorel.invoke('export_data_to_file', {path: " +
      json(signed_call).dump() + ", data: 'x'})).then((r) => report('signed', r));");
  EXPECT_EQ(report("signed"), json({{"ok", true}, {"value", nullptr}}));
  // Calls are handled in the order they arrive; give stragglers a moment all the same.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(signed_call));
  EXPECT_FALSE(fs::exists(wrong));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(WindowTest, PageFromAnotherOriginCannotCallTheSystemsCommands) {
  // 127.0.0.1:1420 serves the same page, but it is not the development address:
  // it gets no bridge, and neither do the components' scripts run there.
  launch(
      "if (location.origin === 'http://localhost:1420') { location.href = 'http://127.0.0.1:1420/'; } else {"
      "report('foreign', {origin: location.origin, bridge: typeof window.vantorel, "
      "alert: String(window.alert).includes('[native code]')});}");
  const json r = report("foreign");
  EXPECT_EQ(r["origin"], "http://127.0.0.1:1420");
  EXPECT_EQ(r["bridge"], "undefined");
  // `alert` must still be the browser's native function there.
  EXPECT_EQ(r["alert"], true);
}

TEST_F(WindowTest, ClosingTheOnlyWindowEndsTheProcessWithStatusZero) {
  launch("report('loaded', true);");
  report("loaded");
  auto win = display_.wait_for_window("Vantorel", kStartup);
  ASSERT_TRUE(win);
  display_.request_close(win->id);
  // Up to 20 seconds for the process to end once its window is asked to close.
  auto status = app_->wait(20s);
  ASSERT_TRUE(status) << "still running after its window was closed";
  // The signal number is shown only when the process did not exit normally.
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << app_->err();
}

}  // namespace
}  // namespace vantorel::testing
