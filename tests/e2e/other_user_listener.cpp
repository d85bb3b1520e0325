/*
 * Forks a child that drops to the nobody user and group, listens on a loopback address, and copies
 * every byte any client sends into a pipe to the parent. The child's first line on the pipe is R
 * when it listens, or an E message when it fails. The constructor reads that line blocking and
 * throws on anything else, then makes the pipe non-blocking so received() can drain what has
 * arrived without waiting. The destructor kills and reaps the child.
 */
#include "other_user_listener.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "loopback.hpp"

namespace vantorel::testing {

namespace {

// (void)! discards the result without a warning. Short or failed writes are ignored.
void say(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

// The child: only system calls from here on.
[[noreturn]] void serve_as_nobody(const std::string& address, std::uint16_t port, int out) {
  // setgroups comes before setgid, and setgid before setuid: once the uid is nobody, the process
  // may no longer change its groups or gid.
  if (::setgroups(0, nullptr) != 0 || ::setgid(OtherUserListener::kNobody) != 0 ||
      ::setuid(OtherUserListener::kNobody) != 0) {
    say(out, "E cannot become nobody\n");
    ::_exit(1);
  }
  const int fd = listen_on_loopback(address, port);
  if (fd < 0) {
    say(out, std::string("E cannot listen: ") + std::strerror(-fd) + "\n");
    ::_exit(1);
  }
  say(out, "R\n");
  std::vector<pollfd> fds{{fd, POLLIN, 0}};
  char buf[4096];
  while (true) {
    // Waits without a time-out. The child ends only when the parent kills it.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) fds.push_back({c, POLLIN, 0});
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // A read of zero or less means the client closed or failed. The socket is closed and
      // removed, and i steps back so the entry moved into its slot is not skipped.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (void)!::write(out, buf, static_cast<std::size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i--));
    }
  }
}

}  // namespace

OtherUserListener::OtherUserListener(const std::string& address, std::uint16_t port) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, serve_as_nobody never returns, so the child never runs the parent's code below.
  if (pid_ == 0) {
    ::close(p[0]);
    serve_as_nobody(address, port, p[1]);
  }
  ::close(p[1]);
  from_child_ = p[0];
  // The first line says whether it listens.
  std::string line;
  char c;
  while (::read(from_child_, &c, 1) == 1 && c != '\n') line.push_back(c);
  if (line != "R") {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_child_);
    throw std::runtime_error("the other user's listener on " + address + " failed: " + line);
  }
  ::fcntl(from_child_, F_SETFL, O_NONBLOCK);
}

OtherUserListener::~OtherUserListener() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(from_child_);
}

std::string OtherUserListener::received() {
  char buf[4096];
  // Once the pipe is empty, the non-blocking read returns -1 and the loop ends. received_ keeps
  // growing across calls, so each call returns everything received since the start.
  for (ssize_t n; (n = ::read(from_child_, buf, sizeof buf)) > 0;) received_.append(buf, static_cast<std::size_t>(n));
  return received_;
}

}  // namespace vantorel::testing
