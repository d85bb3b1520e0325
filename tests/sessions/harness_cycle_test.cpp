// Connect, remote command, listing, shell and disconnect-all, over and over
// in one bridge-harness process that then ends normally. In the sanitized
// build LeakSanitizer checks what is left at its end and fails the exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "fixtures/ssh_server.hpp"

namespace vantorel {
namespace {

using testing::SshServer;

class Harness {
 public:
  Harness() {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[1]);
      close(out[0]);
      execl(VANTOREL_HARNESS, VANTOREL_HARNESS, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Harness() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Sends one call and waits for its answer; events on the way are skipped.
  json call(const std::string& cmd, const json& args) {
    const int id = ++next_id_;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    fputs(line.c_str(), to_);
    fflush(to_);
    char buf[1 << 16];
    while (fgets(buf, sizeof buf, from_) != nullptr) {
      json j = json::parse(buf, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
    return json{{"err", "harness ended"}};
  }

  // Closes its input and waits for it to end; the exit status.
  int finish() {
    fclose(to_);
    to_ = nullptr;
    char buf[1 << 16];
    while (fgets(buf, sizeof buf, from_) != nullptr) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int next_id_ = 0;
};

TEST(HarnessCycle, ConnectExecListShellDisconnectLeaveNothingBehind) {
  SshServer& server = SshServer::shared();
  Harness h;
  const json config = {{"host", server.host()},
                       {"port", server.port()},
                       {"username", server.user()},
                       {"privateKey", server.keys().ed25519}};
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE(cycle);
    auto r = h.call("ssh_connect", {{"sessionId", "s"}, {"config", config}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    r = h.call("ssh_execute_command", {{"sessionId", "s"}, {"command", "echo hi"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["output"], "hi\n");
    r = h.call("sftp_list", {{"sessionId", "s"}, {"path", "/"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    r = h.call("ssh_open_shell", {{"sessionId", "s"}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    r = h.call("ssh_write", {{"sessionId", "s"}, {"data", "echo x\n"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    r = h.call("ssh_disconnect_all", json::object());
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace vantorel
