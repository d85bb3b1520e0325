// Opening connections: TCP, handshake, host-key check, one authentication
// route; and registering the two connections of a session.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fcntl.h>

#include <cerrno>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/home.hpp"
#include "base/log.hpp"
#include "base/timeouts.hpp"
#include "base/utf8.hpp"
#include "base/worker_check.hpp"
#include "sessions/known_hosts.hpp"
#include "sessions/manager.hpp"
#include "sessions/session_ids.hpp"

namespace vantorel::sessions {
namespace {

// Tried in this order by agent_route once the agent has failed; a missing file is skipped and the
// first that logs in ends the search.
constexpr const char* kDefaultKeyFiles[] = {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"};

// TCP connection to the first resolved address that accepts.
Result<unique_fd> tcp_connect(const std::string& host, std::uint16_t port) {
  // A bracketed literal such as "[::1]" loses its brackets here, since getaddrinfo takes the bare
  // address "::1".
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the port in decimal, so AI_NUMERICSERV spares a lookup in the services
  // database.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? last_os_error_text()
                                       : fmt::format("failed to lookup address information: {}", gai_strerror(rc));
    return fail(fmt::format("TCP Connection failed: {}", why));
  }
  // Frees the address list on every return, including the one that hands back a connected socket
  // from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Each failed address overwrites this, so the final error names the last address tried; this
  // text remains only when the list yields nothing.
  std::string last_error = "could not resolve to any addresses";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of programs this process later executes; a socket that
    // fails to connect is closed by unique_fd when the loop moves on.
    unique_fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      last_error = last_os_error_text();
      continue;
    }
    int rc;
    do {
      rc = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      last_error = last_os_error_text();
      continue;
    }
    return s;
  }
  return fail(fmt::format("TCP Connection failed: {}", last_error));
}

Status set_socket_options(int fd) {
  // The handshake and login are many small round trips: Nagle costs ~40 ms.
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(last_os_error_text());
  // The time-out's count is taken as whole seconds; SO_RCVTIMEO and SO_SNDTIMEO make a blocking
  // read or write on the socket give up after it.
  timeval tv{static_cast<time_t>(timeouts::kSocketReadWrite.count()), 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(last_os_error_text());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(last_os_error_text());
  return {};
}

// Prefers the host-key algorithms already recorded for this host, so that a
// host known by one key type is not met with another and taken for new.
void prefer_recorded_algorithms(LIBSSH2_SESSION* session, const std::vector<known_hosts::Entry>& entries,
                                const std::string& name) {
  auto recorded = known_hosts::recorded_types(entries, name);
  if (recorded.empty()) return;
  const char** algs = nullptr;
  int n = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &algs);
  if (n <= 0 || algs == nullptr) return;
  std::vector<std::string> supported(algs, algs + n);
  libssh2_free(session, algs);
  // For example, recorded ssh-ed25519 with supported ecdsa-sha2-nistp256 and ssh-ed25519 gives the
  // preference "ssh-ed25519,ecdsa-sha2-nistp256": recorded types first, the rest in libssh2's
  // order.
  auto pref = known_hosts::algorithm_preference(recorded, supported);
  if (!pref.empty()) libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, pref.c_str());
}

Status verify_host_key(LIBSSH2_SESSION* session, const known_hosts::File* file, const std::string& host,
                       std::uint16_t port) {
  std::size_t len = 0;
  int type = 0;
  // The raw key blob the server presented during the handshake; len and type are out-parameters.
  const char* key = libssh2_session_hostkey(session, &len, &type);
  if (key == nullptr || len == 0)
    return fail(fmt::format("Host key verification failed: {}", libssh2::session_error(session)));
  // Without a home directory there is nothing to check against or record in.
  if (file == nullptr) return {};
  // File::verify accepts a recorded key, records a new host's key, and refuses a changed,
  // other-type or revoked one.
  return file->verify(host, port, std::string_view(key, len));
}

// Debug-style list of the failure notes: ["a", "b"].
std::string quote_notes(const std::vector<std::string>& notes) {
  std::string out = "[";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (unsigned char c : notes[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{{{:x}}}", c);
          else
            out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

// Offers the agent's first identity. Errors are SSH error texts.
Status agent_login(LIBSSH2_SESSION* session, const std::string& username) {
  libssh2::AgentPtr agent(libssh2_agent_init(session));
  if (!agent) return fail(libssh2::session_error(session));
  if (int rc = libssh2_agent_connect(agent.get()); rc != 0) return fail(libssh2::session_error(session, rc));
  if (int rc = libssh2_agent_list_identities(agent.get()); rc != 0) return fail(libssh2::session_error(session, rc));
  libssh2_agent_publickey* identity = nullptr;
  // With a null previous identity libssh2 returns the first one, and 1 means the list is empty;
  // only that first identity is ever offered.
  int rc = libssh2_agent_get_identity(agent.get(), &identity, nullptr);
  if (rc == 1) return fail(ssh_session_error_text(LIBSSH2_ERROR_INVAL, "no identities found in the ssh agent"));
  if (rc < 0) return fail(libssh2::session_error(session, rc));
  if (int r = libssh2_agent_userauth(agent.get(), username.c_str(), identity); r != 0)
    return fail(libssh2::session_error(session, r));
  return {};
}

// No real key file comes near this; /dev/zero and the like are refused.
constexpr off_t kMaxKeyFileBytes = off_t{1} << 20;

// libssh2 reads key files with blocking stdio: a FIFO or a device in place of
// one would hang the login or spin forever. A file that cannot be opened is
// left to libssh2, whose error then names the reason.
Status check_key_file(const std::string& path) {
  int open_errno = 0;
  // open_errno is set only when the open itself fails; a file that opens but is not regular leaves
  // it 0 and is refused here.
  auto file = open_regular(path, O_RDONLY, 0, {not_regular_text(path), true}, &open_errno);
  if (!file) return open_errno == 0 ? Status(fail(file.error())) : Status{};
  // 1 MiB is 1048576 bytes; a larger file is refused before libssh2 reads it.
  if (file->size > kMaxKeyFileBytes)
    return fail(fmt::format("{} is larger than 1 MiB, too large for a key file", path));
  return {};
}

// Errors are SSH error texts, or the text of check_key_file.
Status key_file_login(LIBSSH2_SESSION* session, const std::string& username, const char* public_key,
                      const std::string& private_key) {
  // A null public key leaves libssh2 to work it out from the private key file; each given file is
  // checked before libssh2 opens either.
  if (public_key != nullptr)
    if (auto ok = check_key_file(public_key); !ok) return ok;
  if (auto ok = check_key_file(private_key); !ok) return ok;
  int rc = libssh2_userauth_publickey_fromfile_ex(session, username.c_str(), static_cast<unsigned>(username.size()),
                                                  public_key, private_key.c_str(), nullptr);
  if (rc != 0) return fail(libssh2::session_error(session, rc));
  return {};
}

// The agent, then the default key files. Returns the key path used.
Result<std::optional<std::string>> agent_route(LIBSSH2_SESSION* session, const std::string& username) {
  // Only the agent error and a missing home directory go into the final error; each key file's
  // failure is written to the log alone.
  std::vector<std::string> notes;
  log_line(fmt::format("[Auth] Attempting SSH agent authentication for user: {}", username));
  auto agent = agent_login(session, username);
  if (agent) {
    log_line("[Auth] ✓ SSH agent authentication succeeded");
    return std::optional<std::string>();
  }
  notes.push_back(fmt::format("Agent: {}", agent.error()));
  log_line(fmt::format("[Auth] ✗ SSH agent authentication failed: {}", notes.back()));
  log_line("[Auth] Falling back to key file authentication...");

  auto home = home_dir();
  if (!home) {
    notes.push_back("Home dir not found");
  } else {
    const std::string ssh_dir = join_path(*home, ".ssh");
    for (const char* name : kDefaultKeyFiles) {
      const std::string path = join_path(ssh_dir, name);
      // The lossy UTF-8 form is what the log shows and what is returned as the key path used.
      const std::string shown = utf8::lossy(path);
      if (!path_exists(path)) {
        log_line(fmt::format("[Auth] Key file not found: {}", shown));
        continue;
      }
      log_line(fmt::format("[Auth] Trying key file: {}", shown));
      if (auto ok = key_file_login(session, username, nullptr, path); ok) {
        log_line(fmt::format("[Auth] ✓ Key file authentication succeeded with: {}", name));
        return std::optional<std::string>(shown);
      } else {
        log_line(fmt::format("[Auth] ✗ Key file {} failed: {}", name, ok.error()));
      }
    }
  }
  // For example, an agent failure "X" with no key file logging in gives: No Auth method succeeded.
  // Errors: ["Agent: X"]
  return fail(fmt::format("No Auth method succeeded. Errors: {}", quote_notes(notes)));
}

}  // namespace

Result<Connected> SessionManager::connect_sync(const ConnectionInfo& info) {
  // Every step below blocks the calling thread; create_ssh_session_task runs it through
  // blocking().
  VANTOREL_ASSERT_NOT_ON_WORKER();
  // The binding takes ConnectionInfo's five members in declaration order: host, port, username,
  // key_path, password.
  const auto& [host, port, username, key_path, password] = info;
  libssh2::ensure_library_init();

  auto socket = tcp_connect(host, port);
  if (!socket) return fail(socket.error());
  if (auto ok = set_socket_options(socket->get()); !ok) return fail(ok.error());

  LIBSSH2_SESSION* raw = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (raw == nullptr) return fail(libssh2::session_error(nullptr));
  // The descriptor is read before the socket is moved into conn, which then owns it and the
  // session, so every later early return closes both.
  const int fd = socket->get();
  libssh2::Connection conn(libssh2::SessionPtr(raw), std::move(*socket));
  LIBSSH2_SESSION* session = conn.session();
  // libssh2 takes this time-out in milliseconds; it bounds each blocking libssh2 call on this
  // session.
  libssh2_session_set_timeout(session, static_cast<long>(timeouts::kSshSession.count()));

  // Recorded key types steer the handshake; the key itself is checked after it.
  std::optional<known_hosts::File> file;
  // Without a home directory, file stays empty: no algorithm preference is set, and
  // verify_host_key accepts any key.
  if (auto home = home_dir()) file.emplace(*home);
  if (file) {
    // A load error is ignored here; verify_host_key loads the file again and reports it.
    if (auto entries = file->load())
      prefer_recorded_algorithms(session, *entries, known_hosts::host_name(host, port));
  }

  // The preference must be set before this call, as the host-key algorithm is chosen during the
  // key exchange.
  if (int rc = libssh2_session_handshake(session, fd); rc != 0)
    return fail(fmt::format("SSH Handshake failed: {}", libssh2::session_error(session, rc)));

  if (auto ok = verify_host_key(session, file ? &*file : nullptr, host, port); !ok) return fail(ok.error());

  std::optional<std::string> key_path_used;
  // Exactly one route is taken: a key path wins over a password, and the agent route runs only
  // when neither is given.
  if (key_path) {
    const std::string pub = *key_path + ".pub";
    // A .pub file beside the key is passed when it exists; otherwise libssh2 gets a null public
    // key.
    const bool has_pub = path_exists(pub);
    if (auto ok = key_file_login(session, username, has_pub ? pub.c_str() : nullptr, *key_path); !ok)
      return fail(fmt::format("Key File Authentication failed ({}): {}", *key_path, ok.error()));
    key_path_used = *key_path;
  } else if (password) {
    if (int rc = libssh2_userauth_password_ex(session, username.c_str(), static_cast<unsigned>(username.size()),
                                              password->c_str(), static_cast<unsigned>(password->size()), nullptr);
        rc != 0)
      return fail(fmt::format("Password Authentication failed: {}", libssh2::session_error(session, rc)));
  } else {
    auto used = agent_route(session, username);
    if (!used) return fail(used.error());
    key_path_used = std::move(*used);
  }

  if (libssh2_userauth_authenticated(session) == 0) return fail("Authentication verification failed");
  // key_path_used stays empty after a password login or an agent login.
  return Connected{std::move(conn), std::move(key_path_used)};
}

Task<Result<SshSession>> SessionManager::create_ssh_session_task(ConnectionInfo info) {
  // A named job: see blocking() (base/runtime.hpp).
  auto job = [info = std::move(info)]() mutable -> Result<SshSession> {
    auto connected = connect_sync(info);
    if (!connected) return fail(connected.error());
    // The session keeps the key path that actually logged in, such as a default key file found by
    // the agent route, or none after a password or agent login.
    info.key_path = std::move(connected->key_path_used);
    return SshSession{std::move(connected->connection), std::move(info)};
  };
  co_return co_await blocking(std::move(job));
}

// GCC 12 mistakes asio's recycled coroutine frames for mismatched new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
Task<Status> SessionManager::connect(std::string session_id, ConnectionInfo info) {
  log_line(fmt::format("[Manager] Connecting to {}... (Concurrent)", info.host));
  // Both attempts run to the end; neither cuts the other short.
  auto ex = co_await asio::this_coro::executor;
  // Two independent connections with the same info: the first becomes the session's main
  // connection, the second its dedicated SFTP connection.
  auto first = create_ssh_session_task(info);
  auto second = create_ssh_session_task(std::move(info));
  // wait_for_all waits for both; order is unused, and e1 and e2 carry any exception that escaped a
  // task.
  auto [order, e1, main, e2, sftp] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(first), asio::deferred),
                                                       asio::co_spawn(ex, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (e1) main = fail(failed_task_text(e1));
  if (e2) sftp = fail(failed_task_text(e2));
  // Nothing is registered when the main connection failed; earlier entries under session_id stay
  // as they were.
  if (!main) co_return fail(main.error());  // an opened second connection goes with `sftp`

  // Replaced connections are released after the lock is let go.
  SharedSession old_main, old_sftp;
  {
    auto map = co_await sessions_->lock();
    // operator[] creates an empty slot for a new session id; an existing entry is moved into
    // old_main first.
    auto& slot = (*map)[session_id];
    old_main = std::move(slot);
    slot = std::make_shared<SessionCell>(std::move(*main));
    const std::string sftp_id = session_ids::sftp_id(session_id);
    if (sftp) {
      auto& s = (*map)[sftp_id];
      old_sftp = std::move(s);
      s = std::make_shared<SessionCell>(std::move(*sftp));
      log_line(fmt::format("[Manager] SFTP Dedicated Session established for {}", session_id));
    } else {
      // Without a new SFTP connection, one left from an earlier connect under this id is removed
      // rather than paired with the new main connection.
      if (auto it = map->find(sftp_id); it != map->end()) {
        old_sftp = std::move(it->second);
        map->erase(it);
      }
      log_line(fmt::format("[Manager] Warning: Failed to open dedicated SFTP session: {}. Fallback to shared.",
                           sftp.error()));
    }
  }
  co_return Status{};
}
#pragma GCC diagnostic pop

}  // namespace vantorel::sessions
