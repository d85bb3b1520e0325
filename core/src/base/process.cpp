/*
 * Starts a local program with posix_spawn or posix_spawnp, standard input from /dev/null and
 * output either piped back or sent to /dev/null, then waits for it. With capture, the parent
 * closes its write ends and drains both pipes together through poll. Only after that does it reap
 * the child with waitpid, so a child blocked on a full pipe cannot stall the wait. ProgramExit
 * turns the raw wait status into text. find_on_path walks PATH itself, looking for an executable
 * regular file.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/unique_fd.hpp"
#include "base/whole_value.hpp"
#include "base/worker_check.hpp"

extern char** environ;

namespace vantorel {
namespace {

// Both ends are close-on-exec; the child sees the write ends only through the dup2 actions onto 1
// and 2.
struct Pipe {
  unique_fd read, write;
};

Status open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// Pairs init with destroy, so every early return in run_program frees the spawn file actions;
// SpawnAttr does the same for the attributes.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Reads both pipes to their end at the same time, so a child that fills one
// while we wait on the other cannot stall.
void drain(const unique_fd& out_fd, std::string& out, const unique_fd& err_fd, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  char buf[65536];
  // Counts pipes not yet at end; a finished pipe's fd becomes -1, which poll skips.
  int open = 2;
  while (open > 0) {
    // A poll error other than EINTR stops draining, keeping what was read so far, and the caller
    // goes on to waitpid.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

// Only a normal exit with code 0; a program ended by a signal is not a success.
bool ProgramExit::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ProgramExit::status_text() const {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    // Gives the name without its prefix, so signal 9 yields "signal: 9 (SIGKILL)"; an unnamed
    // number leaves just "signal: 9".
    const char* name = ::sigabbrev_np(sig);
    std::string text =
        name != nullptr ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", wait_status);
}

Result<ProgramExit> run_program(const std::string& program, const std::vector<std::string>& args, Output output) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  if (auto whole = whole_value("program", program); !whole) return fail(whole.error());
  for (const auto& a : args)
    if (auto whole = whole_value("program argument", a); !whole) return fail(whole.error());
  Pipe out_pipe, err_pipe;
  // Pipes exist only for capture; with discard, both outputs are opened on /dev/null in the child.
  if (output == Output::capture) {
    if (auto opened = open_pipe(out_pipe); !opened) return fail(opened.error());
    if (auto opened = open_pipe(err_pipe); !opened) return fail(opened.error());
  }

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output == Output::capture) {
    // dup2 onto 1 and 2 clears close-on-exec there; the originals still close.
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The process ignores SIGPIPE and worker threads may block signals; neither
  // should be handed on to the program.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // Room for the arguments plus the program as argv[0] and the closing null pointer.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // "tool" is searched on PATH by posix_spawnp, while "./tool" or "/usr/bin/tool" is run as given.
  const bool search = program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ)
                        : ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  // posix_spawn returns its error number rather than setting errno, so rc itself is formatted.
  if (rc != 0) return fail(os_error_text(rc));

  ProgramExit exit;
  if (output == Output::capture) {
    // The parent's write ends must close before draining; otherwise the pipes never reach end of
    // file and drain would wait forever after the child exits.
    out_pipe.write.reset();
    err_pipe.write.reset();
    drain(out_pipe.read, exit.out, err_pipe.read, exit.err);
  }
  // Retried on EINTR; any other waitpid error fails the call, and output already drained is
  // dropped.
  while (::waitpid(pid, &exit.wait_status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error_text());
  }
  return exit;
}

// An unset PATH gives none, and empty entries are skipped rather than taken as the working
// directory. For "/usr/bin::/bin", "/usr/bin/name" is tried, then "/bin/name".
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st = {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    // The last entry has no colon after it, so the search ends after testing it.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace vantorel
