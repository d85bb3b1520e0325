#pragma once
// RAII owners of libssh2 handles and the error texts read from them. Each
// owner frees its handle in the right order, also when set-up fails halfway.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace vantorel::libssh2 {

// libssh2_init, once per process, before any thread uses the library.
void ensure_library_init();

struct SessionDeleter {
  void operator()(LIBSSH2_SESSION* s) const;
};
struct ChannelDeleter {
  void operator()(LIBSSH2_CHANNEL* c) const;
};
struct SftpDeleter {
  void operator()(LIBSSH2_SFTP* s) const;
};
struct SftpHandleDeleter {
  void operator()(LIBSSH2_SFTP_HANDLE* h) const;
};
struct AgentDeleter {
  void operator()(LIBSSH2_AGENT* a) const;
};
struct KnownHostsDeleter {
  void operator()(LIBSSH2_KNOWNHOSTS* k) const;
};

using SessionPtr = std::unique_ptr<LIBSSH2_SESSION, SessionDeleter>;
using ChannelPtr = std::unique_ptr<LIBSSH2_CHANNEL, ChannelDeleter>;
using SftpPtr = std::unique_ptr<LIBSSH2_SFTP, SftpDeleter>;
using SftpHandlePtr = std::unique_ptr<LIBSSH2_SFTP_HANDLE, SftpHandleDeleter>;
using AgentPtr = std::unique_ptr<LIBSSH2_AGENT, AgentDeleter>;
using KnownHostsPtr = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter>;

// One SSH connection: the libssh2 session and the socket under it. The
// session is freed before the socket is closed; no disconnect message is sent.
class Connection {
 public:
  Connection() = default;
  Connection(SessionPtr session, unique_fd socket) : socket_(std::move(socket)), session_(std::move(session)) {}
  Connection(Connection&& o) noexcept
      : socket_(std::move(o.socket_)),
        session_(std::move(o.session_)),
        abandoned_(std::move(o.abandoned_)),
        shut_(std::exchange(o.shut_, false)) {
    o.abandoned_.clear();
  }
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      release();
      socket_ = std::move(o.socket_);
      session_ = std::move(o.session_);
      abandoned_ = std::move(o.abandoned_);
      o.abandoned_.clear();
      shut_ = std::exchange(o.shut_, false);
    }
    return *this;
  }
  ~Connection() { release(); }

  LIBSSH2_SESSION* session() const { return session_.get(); }
  int fd() const { return socket_.get(); }
  explicit operator bool() const { return static_cast<bool>(session_); }

  // Shuts the socket down: every call on the connection fails at once from
  // now on, instead of waiting out its time-out on a link that is gone.
  void shut_down();
  // Whether the connection's transport has failed: the socket was shut down,
  // or libssh2's last error says the link broke or timed out (not that one
  // request was refused). Shuts the socket down when so.
  bool transport_failed();

  // Gives a channel up without waiting for the server to confirm its close
  // (a remote command still running holds that answer back). The close is
  // sent now; the channel is freed by a later reap_abandoned() once the
  // answer is in, or with the connection.
  void abandon(ChannelPtr channel);
  // Frees the abandoned channels whose close the server has answered. Never blocks.
  void reap_abandoned();

 private:
  void release() noexcept;

  // Declared first so that it is destroyed last.
  unique_fd socket_;
  SessionPtr session_;
  std::vector<LIBSSH2_CHANNEL*> abandoned_;  // owned by session_
  bool shut_ = false;
};

// Marks the connection this thread works on for the scope. The handle
// deleters, which see no connection, then give its socket up before a close
// that would wait for an answer on a transport already found failed.
class ConnectionInUse {
 public:
  explicit ConnectionInUse(Connection& c);
  ~ConnectionInUse();
  ConnectionInUse(const ConnectionInUse&) = delete;
  ConnectionInUse& operator=(const ConnectionInUse&) = delete;

 private:
  Connection* previous_;
};

// Whether a libssh2 error number means the transport failed.
enum class TransportError { no, yes, if_socket_gone };
TransportError transport_error_kind(int code);

// "[Session(n)] message" from the session's last error; a short description of
// the code when libssh2 holds no message.
std::string session_error(LIBSSH2_SESSION* session);
// As session_error, for a code the caller already has.
std::string session_error(LIBSSH2_SESSION* session, int code);
// The message part alone.
std::string session_error_message(LIBSSH2_SESSION* session);

// SFTP errors: "[SFTP(status)] name" when the server answered with a failure
// status (libssh2 error -31), else the session error text.
std::string sftp_error(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);
// The message part alone: the status name or libssh2's message.
std::string sftp_error_message(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);

// Short fixed description of a libssh2 error number.
std::string describe_error_code(int code);

}  // namespace vantorel::libssh2
