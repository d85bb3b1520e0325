// ssh_connect and sftp_connect through the dispatcher against a real sshd on
// 127.0.0.1: what the config rules give on the wire, the lines written, and
// what ends up in the registry.
#include <gtest/gtest.h>

#include "fixtures/ssh_server.hpp"
#include "headless_app.hpp"
#include "support.hpp"

namespace vantorel::desktop {
namespace {

using bridge_test::await;
using bridge_test::LogCapture;
using testing::SshServer;

// Each test gets its own HeadlessApp, while every test shares the one sshd returned by
// SshServer::shared().
class ConnectCommands : public ::testing::Test {
 protected:
  SshServer& srv() { return SshServer::shared(); }

  // Base config for the shared server. Members of extra overwrite or add to it, so a row can
  // replace host or port or add credentials.
  json config(json extra = json::object()) {
    json c = {{"host", "127.0.0.1"}, {"port", srv().port()}, {"username", srv().user()}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }

  // Looks up a registry entry by id through AppState. The coroutine locks the session map and
  // returns the entry, or null when the id is absent; await blocks until the coroutine finishes.
  sessions::SharedSession entry(const std::string& id) {
    return await([](AppState& st, std::string id) -> Task<sessions::SharedSession> {
      auto map = co_await st.session_manager.sessions().lock();
      auto it = map->find(id);
      co_return it == map->end() ? nullptr : it->second;
    }(app.state(), id));
  }

  // The log line ssh_connect writes before opening TCP. Its user part is the fixture's user, which
  // every row sends.
  std::string connecting_line(const std::string& host, int port) {
    return "[Native] Connecting to host='" + host + "' port=" + std::to_string(port) + " user='" + srv().user() +
           "'\n";
  }

  HeadlessApp app;
};

// Names are trimmed before connecting, while the password goes through untrimmed, so a padded one
// fails. A key path wins over a password even when empty or blank, and a port sent as text or as a
// float falls back to 22. Only a port above 65535 stops the call before the Connecting line is
// written.
TEST_F(ConnectCommands, ConfigRulesDecideWhatIsOpened) {
  const std::string pw = srv().password();
  const int port = srv().port();
  struct Row {
    std::string name;
    json config;
    bool ok;
    std::string error_prefix;
    std::string line;  // the "Connecting to" line expected, empty for none
  };
  const std::vector<Row> rows = {
      {"password", config({{"password", pw}}), true, "", connecting_line("127.0.0.1", port)},
      {"blanks around host and user",
       config({{"host", " \t127.0.0.1\u00a0"}, {"username", "  " + srv().user() + "\n"}, {"password", pw}}), true, "",
       connecting_line("127.0.0.1", port)},
      {"key file", config({{"privateKey", " " + srv().keys().ed25519 + " "}}), true, "",
       connecting_line("127.0.0.1", port)},
      {"null key with password", config({{"privateKey", nullptr}, {"password", pw}}), true, "",
       connecting_line("127.0.0.1", port)},
      {"password is not trimmed", config({{"password", " " + pw + " "}}), false, "",
       connecting_line("127.0.0.1", port)},
      {"empty key path wins over a good password", config({{"privateKey", ""}, {"password", pw}}), false,
       "Key File Authentication failed (): ", connecting_line("127.0.0.1", port)},
      {"blank key path", config({{"privateKey", "   "}, {"password", pw}}), false,
       "Key File Authentication failed (): ", connecting_line("127.0.0.1", port)},
      {"empty host", config({{"host", ""}, {"password", pw}}), false,
       "TCP Connection failed: ", connecting_line("", port)},
      {"port sent as text", config({{"port", std::to_string(port)}, {"password", pw}}), false, "",
       connecting_line("127.0.0.1", 22)},
      {"port with a fraction", config({{"port", static_cast<double>(port)}, {"password", pw}}), false, "",
       connecting_line("127.0.0.1", 22)},
      {"port beyond 16 bits", config({{"port", port + 65536}, {"password", pw}}), false,
       "Invalid port " + std::to_string(port + 65536) + ": a TCP port is 0 to 65535", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row uses its own session id so entries left by earlier rows cannot satisfy the registry
    // checks.
    const std::string id = "row-" + row.name;
    LogCapture log;
    auto r = app.call("ssh_connect", {{"sessionId", id}, {"config", row.config}});
    const std::string text = log.text();
    // Nothing secret reaches the lines.
    EXPECT_EQ(text.find(pw), std::string::npos);
    // The first line names the command and the session id before anything else happens.
    EXPECT_TRUE(text.starts_with("[Native] ssh_connect: " + id + "\n")) << text;
    if (row.line.empty())
      EXPECT_EQ(text.find("Connecting to host="), std::string::npos) << text;
    else
      EXPECT_NE(text.find(row.line), std::string::npos) << text;
    if (row.ok) {
      // On success both the id and the id with _sftp appended are registered.
      EXPECT_EQ(r, Result<json>(json{{"success", true}})) << (r ? "" : r.error());
      EXPECT_NE(entry(id), nullptr);
      EXPECT_NE(entry(id + "_sftp"), nullptr);
    } else if (row.name.starts_with("port sent") || row.name.starts_with("port with")) {
      // Port 22 of this machine is no business of the test; only the line counts.
    } else {
      ASSERT_FALSE(r);
      // An empty error_prefix matches any error text, so the untrimmed password row only checks
      // that the call failed.
      EXPECT_TRUE(r.error().starts_with(row.error_prefix)) << r.error();
      // A failed connect leaves nothing registered under the id.
      EXPECT_EQ(entry(id), nullptr);
    }
  }
}

// A second ssh_connect with the same id installs a new entry rather than keeping the first. The
// key path in the stored info shows that the second config built it.
TEST_F(ConnectCommands, SshConnectReplacesWhatTheIdHad) {
  ASSERT_TRUE(app.call("ssh_connect", {{"sessionId", "re"}, {"config", config({{"password", srv().password()}})}}));
  auto first = entry("re");
  ASSERT_TRUE(app.call("ssh_connect", {{"sessionId", "re"}, {"config", config({{"privateKey", srv().keys().rsa}})}}));
  auto second = entry("re");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->lock()->info.key_path, std::optional<std::string>(srv().keys().rsa));
}

// With the id already registered, sftp_connect answers success by reuse and does not connect with
// the config it was given.
TEST_F(ConnectCommands, SftpConnectReusesARegisteredIdWithoutLookingAtTheConfig) {
  ASSERT_TRUE(
      app.call("ssh_connect", {{"sessionId", "files"}, {"config", config({{"password", srv().password()}})}}));
  auto before = entry("files");
  {
    LogCapture log;
    // Another host, a port nothing listens on: nothing is opened, so it does not matter.
    auto r = app.call("sftp_connect",
                      {{"sessionId", "files"},
                       {"config", {{"host", "127.0.0.2"}, {"port", testing::free_port()}, {"username", "x"}}}});
    EXPECT_EQ(r, Result<json>(json{{"success", true}}));
    EXPECT_EQ(log.text(), "[Native] sftp_connect: files\n[Native] SFTP will reuse existing SSH session: files\n");
  }
  // Same pointer as before the call: no new session replaced the entry.
  EXPECT_EQ(entry("files"), before);
  // The config is still read as far as host and user name.
  EXPECT_EQ(app.call("sftp_connect", {{"sessionId", "files"}, {"config", {{"username", "x"}}}}),
            Result<json>(fail("Missing host")));
  EXPECT_EQ(app.call("sftp_connect", {{"sessionId", "files"}, {"config", {{"host", "h"}}}}),
            Result<json>(fail("Missing username")));
}

// Lookup is by the exact id given, so an entry under solo_sftp does not count as solo.
// sftp_connect then opens its own connection, registering solo and solo_sftp, and logs neither a
// reuse line nor a Connecting line.
TEST_F(ConnectCommands, SftpConnectOpensWhenOnlyTheFileConnectionIdExists) {
  // Registering "solo_sftp" leaves "solo" itself without an entry.
  ASSERT_TRUE(
      app.call("ssh_connect", {{"sessionId", "solo_sftp"}, {"config", config({{"password", srv().password()}})}}));
  ASSERT_EQ(entry("solo"), nullptr);
  LogCapture log;
  auto r = app.call("sftp_connect", {{"sessionId", "solo"}, {"config", config({{"password", srv().password()}})}});
  EXPECT_EQ(r, Result<json>(json{{"success", true}}));
  EXPECT_NE(entry("solo"), nullptr);
  EXPECT_NE(entry("solo_sftp"), nullptr);
  const std::string text = log.text();
  EXPECT_TRUE(text.starts_with("[Native] sftp_connect: solo\n")) << text;
  EXPECT_EQ(text.find("reuse"), std::string::npos);
  EXPECT_EQ(text.find("Connecting to host="), std::string::npos);
}

// The empty string is treated as an id, and it registers both "" and "_sftp".
TEST_F(ConnectCommands, AnEmptySessionIdIsAnIdLikeAnyOther) {
  ASSERT_TRUE(app.call("ssh_connect", {{"sessionId", ""}, {"config", config({{"password", srv().password()}})}}));
  EXPECT_NE(entry(""), nullptr);
  EXPECT_NE(entry("_sftp"), nullptr);
}

}  // namespace
}  // namespace vantorel::desktop
