/*
 * Starts a program as a child process with an environment merged from this process's own, stdin
 * read from /dev/null, and stdout and stderr written to files in the object's temporary directory.
 * The constructor builds the environment and argv, then calls posix_spawn. wait polls waitpid
 * without blocking and caches the first status it reaps. running and the destructor both go
 * through wait, so a status once reaped is kept. The destructor kills a child that is still
 * running and reaps it.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "fixtures/files.hpp"

extern char** environ;

namespace vantorel::testing {

// WAYLAND_DISPLAY is given the empty value, which the AppProcess constructor treats as removal, so
// the child sees only DISPLAY.
std::map<std::string, std::string> window_env(const std::string& display) {
  return {{"DISPLAY", display}, {"GSETTINGS_BACKEND", "memory"}, {"NO_AT_BRIDGE", "1"}, {"WAYLAND_DISPLAY", ""}};
}

AppProcess::AppProcess(const std::string& program, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An empty value erases the inherited variable instead of setting it to empty. For example,
  // {"WAYLAND_DISPLAY", ""} drops it from the child's environment.
  for (const auto& [k, v] : env) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into the strings of flat and words, so those vectors must stay alive until
  // posix_spawn returns.
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // out and err are the files that out() and err() read back later.
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn, unlike posix_spawnp, takes program as a path and does no PATH lookup.
  const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Throwing from the constructor means the destructor never runs for a failed start.
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

AppProcess::~AppProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    // Reaping after SIGKILL keeps the child from lingering as a zombie. The wait is bounded at 10
    // s.
    wait(std::chrono::seconds(10));
  }
}

std::optional<int> AppProcess::wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Once status_ holds a value the loop is skipped, so later calls return the cached status and
  // never call waitpid on the reaped pid.
  while (!status_) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    // A zero timeout still makes one waitpid call, which running() relies on. Otherwise the loop
    // polls every 20 ms until the deadline.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

// Not const, because a poll that finds the child ended stores its status.
bool AppProcess::running() { return !wait(std::chrono::milliseconds(0)); }

std::string AppProcess::out() const { return read_file(dir_ / "out"); }
std::string AppProcess::err() const { return read_file(dir_ / "err"); }

}  // namespace vantorel::testing
