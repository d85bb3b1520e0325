#pragma once
// The bridge harness started as a child process with its three standard
// streams on pipes, for the tests and the benchmarks. Failures to set it up
// or to write to it throw.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "fixtures/ssh_server.hpp"

namespace vantorel::bridge_test {

using namespace std::chrono_literals;

// The config that logs the fixture's test user in: with its ed25519 key
// file, or with its password.
inline json login_config(const testing::SshServer& srv, bool with_password = false) {
  json config = {{"host", srv.host()}, {"port", srv.port()}, {"username", srv.user()}};
  if (with_password)
    config["password"] = srv.password();
  else
    config["privateKey"] = srv.keys().ed25519;
  return config;
}

// The request line of an ssh_connect.
inline std::string connect_line(int id, const std::string& session_id, const json& config) {
  return json{{"id", id}, {"cmd", "ssh_connect"}, {"args", {{"sessionId", session_id}, {"config", config}}}}.dump();
}

class Harness {
 public:
  explicit Harness(std::string program = BRIDGE_HARNESS) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execl(program.c_str(), program.c_str(), nullptr);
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
      if (n <= 0) throw std::runtime_error("the harness takes no more input");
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
      // Long lines arrive in many reads: each byte is looked at once.
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return l;
      }
      scanned_ = buf_.size();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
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
  pid_t pid() const { return pid_; }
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
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line break
};

}  // namespace vantorel::bridge_test
