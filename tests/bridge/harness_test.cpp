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

namespace vantorel {
namespace {

using namespace std::chrono_literals;

class Harness {
 public:
  Harness() {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execl(BRIDGE_HARNESS, BRIDGE_HARNESS, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Harness() {
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    for (size_t at = 0; at < text.size();) {
      ssize_t n = ::write(in_, text.data() + at, text.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line on standard output, or none within `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::vector<json> answers(size_t n) {
    std::vector<json> out;
    for (size_t i = 0; i < n; ++i) {
      auto l = line();
      if (!l) break;
      out.push_back(json::parse(*l));  // throws (and fails the test) on anything but JSON
    }
    return out;
  }
  std::string errors() {
    char chunk[65536];
    for (ssize_t n; (n = ::read(err_, chunk, sizeof chunk)) > 0;) err_text_.append(chunk, static_cast<size_t>(n));
    return err_text_;
  }
  // Exit status, or -1 when still running after `timeout`.
  int wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string buf_, err_text_;
};

std::vector<std::string> sorted_dumps(const std::vector<json>& v) {
  std::vector<std::string> out;
  for (const auto& j : v) out.push_back(j.dump());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BridgeHarness, AnswersEveryLineWithItsIdOnStandardOutput) {
  const std::pair<std::string, json> rows[] = {
      {R"({"id": 1, "cmd": "no_such", "args": {}})", {{"id", 1}, {"err", "Command no_such not found"}}},
      {R"({"id": "a", "cmd": "ssh_connect", "args": {"sessionId": "s1", "config": null}})",
       {{"id", "a"}, {"err", "Missing host"}}},
      {R"({"id": [2], "cmd": "ssh_resize", "args": {"sessionId": "s1", "cols": 80.5, "rows": 24}})",
       {{"id", {2}},
        {"err", "invalid args `cols` for command `ssh_resize`: invalid type: floating point `80.5`, expected u16"}}},
      {R"({"id": 3, "cmd": "plugin:fs|read_dir", "args": {"path": "/"}})",
       {{"id", 3}, {"err", "Command plugin:fs|read_dir not allowed by ACL"}}},
      {R"({"id": 4, "cmd": "ssh_connect", "args": {"sessionId": "s1", "config": null}, "origin": "https://elsewhere.invalid"})",
       {{"id", 4}, {"err", "Command ssh_connect not allowed: the calling page is not local content"}}},
      {R"({"id": 5, "cmd": "ssh_connect"})",
       {{"id", 5}, {"err", "invalid args `sessionId` for command `ssh_connect`: command ssh_connect missing required key sessionId"}}},
      {R"({"id": 6, "cmd": 6})", {{"id", 6}, {"err", "invalid request: \"cmd\" must be a string"}}},
      {R"({"cmd": "no_such"})", {{"id", nullptr}, {"err", "Command no_such not found"}}},
      {R"(not json)", {{"id", nullptr}, {"err", "invalid request: not a JSON object"}}},
      {R"([1, 2])", {{"id", nullptr}, {"err", "invalid request: not a JSON object"}}},
      {"{\"id\": 7, \"cmd\": \"x\xff\"}", {{"id", nullptr}, {"err", "invalid request: not a JSON object"}}},
  };
  Harness h;
  std::vector<json> want;
  for (const auto& [line, answer] : rows) {
    h.send(line);
    want.push_back(answer);
  }
  h.send("");  // blank lines are skipped
  EXPECT_EQ(sorted_dumps(h.answers(want.size())), sorted_dumps(want));
  h.close_input();
  EXPECT_EQ(h.wait(10s), 0);
  EXPECT_FALSE(h.line(100ms).has_value());
  // The diagnostic line of the one body that ran went to standard error.
  EXPECT_NE(h.errors().find("[Native] ssh_connect: s1\n"), std::string::npos);
}

TEST(BridgeHarness, EndOfInputWaitsForCallsStillOpen) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  Harness h;
  h.send(json{{"id", 1},
              {"cmd", "ssh_connect"},
              {"args", {{"sessionId", "s"}, {"config", {{"host", "127.0.0.1"}, {"port", ntohs(addr.sin_port)}, {"username", "u"}}}}}}
             .dump());
  h.close_input();
  // The server says nothing: the call stays open and so does the harness.
  EXPECT_EQ(h.wait(500ms), -1);
  for (int i = 0; i < 2; ++i) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
  ::close(listener);
  auto answer = h.line();
  ASSERT_TRUE(answer);
  json j = json::parse(*answer);
  EXPECT_EQ(j["id"], 1);
  EXPECT_TRUE(j.contains("err"));
  EXPECT_EQ(h.wait(10s), 0);
}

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
                               {"err", "invalid args `config` for command `ssh_connect`: recursion limit exceeded "
                                       "(more than 128 levels)"}},
                          json{{"id", 2},
                               {"err", "invalid args `path` for command `export_data_to_file`: invalid type: null, "
                                       "expected a string"}}}));
  EXPECT_EQ(h.wait(10s), 0);
}

}  // namespace
}  // namespace vantorel
