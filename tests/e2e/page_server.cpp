/*
 * Runs a small HTTP server on a loopback address that hands the browser page the test page, the
 * current scenario script and filler bytes, and records what the page posts back. The constructor
 * binds the socket and starts one acceptor thread (`serve`), which starts a worker thread per
 * connection (`handle`). All shared state (`scenario_`, `open_fds_`, `reports_`, `paths_`,
 * `workers_`) is guarded by `m_`. Reports are appended in arrival order and signalled through
 * `cv_` to `wait_report`. The destructor stops the acceptor through a pipe, then unblocks and
 * joins every worker.
 */
#include "page_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "fixtures/files.hpp"
#include "loopback.hpp"

#ifndef VANTOREL_TEST_PAGE
#error "VANTOREL_TEST_PAGE must name tests/e2e/page/index.html"
#endif

namespace vantorel::testing {

namespace {

// Throws before any socket is opened, so a missing page fails the constructor rather than the
// first request.
std::string read_page(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("cannot read " + path);
  return read_file(path);
}

// Gives up silently when `send` fails or returns 0, e.g. after the peer closed; MSG_NOSIGNAL keeps
// that from raising SIGPIPE.
void send_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

void respond(int fd, int status, const char* type, const std::string& body) {
  // Only 200 and 404 are ever sent, so the reason phrase is picked from those two; `Connection:
  // close` matches the worker closing the socket after one request.
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                     "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  send_all(fd, head + body);
}

}  // namespace

// Keys are applied in list order and every occurrence is replaced; e.g. "wait(MS)" with {"MS",
// 250} gives "wait(250)".
std::string with_numbers(std::string scenario, std::initializer_list<std::pair<std::string_view, long>> numbers) {
  for (const auto& [key, value] : numbers)
    for (auto at = scenario.find(key); at != std::string::npos; at = scenario.find(key))
      scenario.replace(at, key.size(), std::to_string(value));
  return scenario;
}

PageServer::PageServer(std::string scenario, std::uint16_t port, const std::string& address)
    : page_(read_page(VANTOREL_TEST_PAGE)), scenario_(std::move(scenario)) {
  listen_fd_ = listen_on_loopback(address, port);
  if (listen_fd_ < 0)
    throw std::runtime_error("cannot serve " + address + ":" + std::to_string(port) + ": " +
                             std::strerror(-listen_fd_));
  port_ = bound_port(listen_fd_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because `serve` reads `listen_fd_` and the stop pipe.
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  // Joining the acceptor first means no worker can be added to `workers_` after this point.
  thread_.join();
  {
    std::lock_guard lk(m_);
    // Shutting down wakes workers blocked in `recv` on idle connections, so the joins below
    // return.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void PageServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll (e.g. EINTR) is retried; the stop pipe is checked before accepting, so a stop
    // wins over a pending connection.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(m_);
    // Registered under the same lock as the thread so the destructor sees every live socket; the
    // worker erases it before closing, so a closed, reused number is never shut down.
    open_fds_.insert(fd);
    // A connection of its own each: the web view keeps idle ones open.
    workers_.emplace_back([this, fd] {
      handle(fd);
      std::lock_guard lk2(m_);
      open_fds_.erase(fd);
      ::close(fd);
    });
  }
}

void PageServer::handle(int fd) {
  // A 5 second receive timeout ends workers whose connection stays idle.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[65536];
  std::size_t head_end;
  while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream head(req.substr(0, head_end));
  std::string method, target;
  // The request line gives method and target; header names are matched lowercased, and
  // `substr(15)` skips the 15 characters of "content-length:".
  head >> method >> target;
  std::size_t length = 0;
  for (std::string line; std::getline(head, line);) {
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
  }
  // Bytes already read past the blank line belong to the body; more are read until Content-Length
  // is reached.
  std::string body = req.substr(head_end + 4);
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  const std::string path = target.substr(0, target.find('?'));
  {
    std::lock_guard lk(m_);
    paths_.push_back(target);
  }
  if (method == "POST" && path == "/report") {
    // Parsing without exceptions yields a discarded value on bad JSON, so malformed or nameless
    // reports are dropped, yet still answered "ok"; a missing "value" is stored as null.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("name") && j["name"].is_string()) {
      {
        std::lock_guard lk(m_);
        reports_.emplace_back(j["name"].get<std::string>(), j.value("value", nlohmann::json()));
      }
      cv_.notify_all();
    }
    respond(fd, 200, "text/plain", "ok");
  } else if (path == "/scenario.js") {
    std::string scenario;
    {
      std::lock_guard lk(m_);
      // Copied under the lock so `set_scenario` may replace it while a request is served.
      scenario = scenario_;
    }
    respond(fd, 200, "text/javascript", scenario);
  } else if (path == "/" || path == "/index.html") {
    respond(fd, 200, "text/html; charset=utf-8", page_);
  } else if (path == "/bytes") {
    // "/bytes?N": N bytes (at most 64 MiB), for measuring what the page is sent.
    const std::size_t n =
        std::min<std::size_t>(std::strtoull(target.c_str() + target.find('?') + 1, nullptr, 10), 64u << 20);
    // The limit is 64u << 20 = 67108864 bytes.
    respond(fd, 200, "application/octet-stream", std::string(n, 'x'));
  } else {
    respond(fd, 404, "text/plain", "not found");
  }
}

void PageServer::set_scenario(std::string scenario) {
  std::lock_guard lk(m_);
  scenario_ = std::move(scenario);
}

std::optional<nlohmann::json> PageServer::wait_report(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  std::optional<nlohmann::json> out;
  // The predicate scans from the start, so it also finds reports that came before the call and
  // returns the first one with that name; on timeout `out` stays empty.
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& [n, v] : reports_)
      if (n == name) {
        out = v;
        return true;
      }
    return false;
  });
  return out;
}

std::vector<std::string> PageServer::paths() const {
  std::lock_guard lk(m_);
  return paths_;
}

}  // namespace vantorel::testing
