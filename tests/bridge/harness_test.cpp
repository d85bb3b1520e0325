// The bridge harness as a separate process: page calls in as JSON lines,
// answers out as JSON lines, diagnostic lines kept apart on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "harness_process.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using bridge_test::Harness;

// Dumping and sorting lets the comparison ignore the order in which the answers come.
std::vector<std::string> sorted_dumps(const std::vector<json>& v) {
  std::vector<std::string> out;
  for (const auto& j : v) out.push_back(j.dump());
  std::sort(out.begin(), out.end());
  return out;
}

// Each row pairs a request line with its exact answer. A line whose raw text is not strict JSON,
// such as one with a stray byte, is answered with a null id even though it names one. A string
// escape that is an unpaired surrogate fails only the argument it sits in.
TEST(BridgeHarness, AnswersEveryLineWithItsIdOnStandardOutput) {
  const std::pair<std::string, json> rows[] = {
      {R"({"id": 1, "cmd": "no_such", "args": {}})", {{"id", 1}, {"err", "Command no_such not found"}}},
      {R"({"id": "a", "cmd": "ssh_connect", "args": {"sessionId": "s1", "config": null}})",
       {{"id", "a"}, {"err", "Missing host"}}},
      {R"({"id": 2, "cmd": "ssh_resize", "args": {"sessionId": "s1", "cols": 80.5, "rows": 24}})",
       {{"id", 2},
        {"err", "invalid args `cols` for command `ssh_resize`: invalid type: floating point `80.5`, expected u16"}}},
      {R"({"id": 3, "cmd": "plugin:fs|read_dir", "args": {"path": "/"}})",
       {{"id", 3}, {"err", "Command plugin:fs|read_dir not allowed by ACL"}}},
      {R"({"id": 4, "cmd": "ssh_connect", "args": {"sessionId": "s1", "config": null}, "origin": "https://elsewhere.invalid"})",
       {{"id", 4}, {"err", "Command ssh_connect not allowed: the calling page is not local content"}}},
      {R"({"id": 5, "cmd": "ssh_connect"})",
       {{"id", 5},
        {"err",
         "invalid args `sessionId` for command `ssh_connect`: command ssh_connect missing required key sessionId"}}},
      {R"({"id": 6, "cmd": 6})", {{"id", 6}, {"err", "invalid request: \"cmd\" must be a string"}}},
      {R"({"cmd": "no_such"})", {{"id", nullptr}, {"err", "Command no_such not found"}}},
      {R"(not json)", {{"id", nullptr}, {"err", "invalid request: not a JSON object"}}},
      {R"([1, 2])", {{"id", nullptr}, {"err", "invalid request: not a JSON object"}}},
      {"{\"id\": 7, \"cmd\": \"x\xff\"}", {{"id", nullptr}, {"err", "invalid request: not a JSON object"}}},
      // What the page's JSON.stringify writes for a string with an unpaired surrogate.
      {R"({"id": 8, "cmd": "ai_list_models", "args": {"provider": "anthropic", "key": "\ud800"}})",
       {{"id", 8},
        {"err",
         "invalid args `key` for command `ai_list_models`: invalid value: a string that is not valid UTF-8, "
         "expected a string"}}},
      {R"({"id": "s9", "cmd": "export_data_to_file", "args": {"path": "/tmp/x\udc00", "data": "d"}})",
       {{"id", "s9"},
        {"err",
         "invalid args `path` for command `export_data_to_file`: invalid value: a string that is not valid "
         "UTF-8, expected a string"}}},
      {R"({"id": 10, "cmd": "check\ud800"})",
       {{"id", 10}, {"err", "invalid request: the command name is not valid UTF-8"}}},
  };
  // Every row is sent before any answer is read.
  Harness h;
  std::vector<json> want;
  for (const auto& [line, answer] : rows) {
    h.send(line);
    want.push_back(answer);
  }
  // The blank line gets no answer, so exactly one answer per row is expected.
  h.send("");  // blank lines are skipped
  EXPECT_EQ(sorted_dumps(h.answers(want.size())), sorted_dumps(want));
  h.close_input();
  // Closing standard input lets the harness end with status 0 once its calls are answered.
  EXPECT_EQ(h.wait(10s), 0);
  // After the exit, no extra answer line is left on standard output.
  EXPECT_FALSE(h.line(100ms).has_value());
  // The diagnostic line of the one body that ran went to standard error.
  EXPECT_NE(h.errors().find("[Native] ssh_connect: s1\n"), std::string::npos);
}

// The silent server accepts connections but never speaks, so the connect call can neither succeed
// nor fail on its own.
TEST(BridgeHarness, EndOfInputWaitsForCallsStillOpen) {
  bridge_test::SilentServer silent;

  Harness h;
  h.send(json{
      {"id", 1},
      {"cmd", "ssh_connect"},
      {"args", {{"sessionId", "s"}, {"config", {{"host", "127.0.0.1"}, {"port", silent.port()}, {"username", "u"}}}}}}
             .dump());
  // Input ends while the call is still open.
  h.close_input();
  // The server says nothing: the call stays open and so does the harness.
  ASSERT_TRUE(silent.wait_for_connections(2));  // the main and the file connection
  // -1 means the harness is still running half a second after its input closed.
  EXPECT_EQ(h.wait(500ms), -1);
  // Stopping the server makes the open call fail. Its error answer then arrives, and the harness
  // exits with 0.
  silent.stop();
  auto answer = h.line();
  ASSERT_TRUE(answer);
  json j = json::parse(*answer);
  EXPECT_EQ(j["id"], 1);
  EXPECT_TRUE(j.contains("err"));
  EXPECT_EQ(h.wait(10s), 0);
}

// A 200,000-level nested config and a 32 MiB data string each fit on one line. Both must get
// answers: one past the 128-level limit, and one rejected for its null path.
TEST(BridgeHarness, HugeAndDeeplyNestedLinesAreAnswered) {
  std::string deep = R"({"id": 1, "cmd": "ssh_connect", "args": {"sessionId": "s", "config": )";
  deep += std::string(200000, '[') + std::string(200000, ']') + "}}";
  std::string huge = R"({"id": 2, "cmd": "export_data_to_file", "args": {"path": null, "data": ")";
  huge += std::string(32 << 20, 'd') + "\"}}";
  Harness h;
  h.send(deep);
  h.send(huge);
  h.close_input();
  auto got = h.answers(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(sorted_dumps(got),
            sorted_dumps({json{{"id", 1},
                               {"err",
                                "invalid args `config` for command `ssh_connect`: recursion limit exceeded "
                                "(more than 128 levels)"}},
                          json{{"id", 2},
                               {"err",
                                "invalid args `path` for command `export_data_to_file`: invalid type: null, "
                                "expected a string"}}}));
  EXPECT_EQ(h.wait(10s), 0);
}

// Each id is one an answer cannot carry: a very deep array, an object, a one-element array, a
// 129-byte string, and an unpaired surrogate. None of these calls is answered.
TEST(BridgeHarness, IdsThatCannotCarryAnAnswerDropTheCallWithADiagnostic) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string lines[] = {
      R"({"id": )" + deep + R"(, "cmd": "check_ssh_keys"})",
      R"({"id": {"a": 1}, "cmd": "check_ssh_keys"})",
      R"({"id": [1], "cmd": "check_ssh_keys"})",
      R"({"id": ")" + std::string(129, 'i') + R"(", "cmd": "check_ssh_keys"})",
      R"({"id": "\ud800", "cmd": "check_ssh_keys"})",
  };
  Harness h;
  for (const auto& l : lines) h.send(l);
  // A later valid line shows the harness keeps taking calls after the dropped ones.
  h.send(R"({"id": "after", "cmd": "no_such"})");
  h.close_input();
  // Only the "after" call gets an answer.
  EXPECT_EQ(h.answers(1), std::vector<json>{json({{"id", "after"}, {"err", "Command no_such not found"}})});
  EXPECT_EQ(h.wait(10s), 0);
  EXPECT_FALSE(h.line(100ms).has_value());
  const std::string err = h.errors();
  std::size_t dropped = 0;
  for (auto at = err.find("[Native] page call dropped: "); at != std::string::npos;
       at = err.find("[Native] page call dropped: ", at + 1))
    ++dropped;
  // Exactly one drop diagnostic appears for each bad-id line.
  EXPECT_EQ(dropped, std::size(lines)) << err;
  // 128 bytes is the longest id accepted, so 129 is reported with its length.
  EXPECT_NE(err.find("page call dropped: the call id is 129 bytes long, more than 128"), std::string::npos) << err;
}

}  // namespace
}  // namespace vantorel
