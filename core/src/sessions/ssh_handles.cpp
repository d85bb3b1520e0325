/*
 * Wraps the lifetimes and errors of libssh2 handles: one-time library start-up, a deleter for each
 * handle kind, teardown of a Connection, and turning libssh2 error codes into message text.
 * Channels whose close would block are parked on their connection and retried without blocking. A
 * thread-local pointer, set by ConnectionInUse, names the connection the thread is working on.
 * Before their blocking close, the channel, SFTP and SFTP-handle deleters check whether that
 * connection's transport has failed and, if so, shut its socket so the close returns at once
 * instead of waiting out a time-out.
 */
#include "sessions/ssh_handles.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <utility>

#include "base/errors.hpp"
#include "base/memory.hpp"

namespace vantorel::libssh2 {

void ensure_library_init() {
  static std::once_flag once;
  // call_once makes libssh2_init run at most once per process, even when several threads connect
  // at the same time.
  std::call_once(once, [] { libssh2_init(0); });
}

namespace {
// Non-blocking mode for one scope.
class NonBlockingScope {
 public:
  // Records the session's current mode so that the destructor restores it, whether it was blocking
  // or not.
  explicit NonBlockingScope(LIBSSH2_SESSION* s) : s_(s), was_blocking_(libssh2_session_get_blocking(s) != 0) {
    libssh2_session_set_blocking(s_, 0);
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;
  ~NonBlockingScope() { libssh2_session_set_blocking(s_, was_blocking_ ? 1 : 0); }

 private:
  LIBSSH2_SESSION* s_;
  bool was_blocking_;
};
}  // namespace

void Connection::abandon(ChannelPtr channel) {
  if (!channel) return;
  if (!session_) return;
  LIBSSH2_CHANNEL* c = channel.release();
  NonBlockingScope non_blocking(session_.get());
  // Freed without blocking. EAGAIN means the close is still in flight, so the pointer is kept for
  // reap_abandoned; any other result ends tracking of the channel here.
  if (libssh2_channel_free(c) == LIBSSH2_ERROR_EAGAIN) abandoned_.push_back(c);
}

void Connection::reap_abandoned() {
  if (abandoned_.empty() || !session_) return;
  NonBlockingScope non_blocking(session_.get());
  // Each parked channel is tried once more without blocking. Those that no longer answer EAGAIN
  // leave the list, and the rest wait for the next call.
  std::erase_if(abandoned_, [](LIBSSH2_CHANNEL* c) { return libssh2_channel_free(c) != LIBSSH2_ERROR_EAGAIN; });
}

namespace {
// The connection this thread has marked in use, or null. Nested ConnectionInUse scopes form a
// chain through previous_.
thread_local Connection* t_in_use = nullptr;

// Before a blocking close: a failed transport would make it wait out the time-out.
void give_up_failed_transport() {
  if (t_in_use != nullptr) t_in_use->transport_failed();
}
}  // namespace

// Installs c and keeps the earlier pointer for the destructor to put back, so scopes must end in
// the reverse order of their creation.
ConnectionInUse::ConnectionInUse(Connection& c) : previous_(std::exchange(t_in_use, &c)) {}
ConnectionInUse::~ConnectionInUse() { t_in_use = previous_; }

namespace {
// The peer closed, reset or errored the socket.
bool socket_gone(int fd) {
  // A zero time-out makes the poll only look. POLLRDHUP reports a peer that shut its sending half,
  // and the other flags report an error, hang-up or invalid descriptor.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return true;
  // When poll shows nothing, a pending socket error still counts as gone.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}
}  // namespace

// Sorts a libssh2 code into a certain transport failure, a failure only if the socket turns out to
// be gone, or no transport failure.
TransportError transport_error_kind(int code) {
  switch (code) {
    // A wait past the time-out, or a stream that can no longer be read.
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_BAD_SOCKET:
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_DECRYPT:
    case LIBSSH2_ERROR_ENCRYPT:
    case LIBSSH2_ERROR_KEX_FAILURE:
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE: return TransportError::yes;
    // libssh2 also reports a write on a channel the server has closed as a
    // failed send, and a lost channel as a lost socket: the socket tells.
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT: return TransportError::if_socket_gone;
    default: return TransportError::no;
  }
}

void Connection::shut_down() {
  // shutdown runs at most once; shut_ is set even without a socket, so later checks keep reporting
  // the transport as failed.
  if (socket_ && !shut_) ::shutdown(socket_.get(), SHUT_RDWR);
  shut_ = true;
}

bool Connection::transport_failed() {
  // Once shut, the answer stays true; without a session there is nothing to inspect. Otherwise, a
  // last error of INVALID_MAC shuts the socket at once, while SOCKET_SEND shuts it only if
  // socket_gone confirms the socket is gone.
  if (shut_ || !session_) return shut_;
  switch (transport_error_kind(libssh2_session_last_errno(session_.get()))) {
    case TransportError::yes: shut_down(); break;
    case TransportError::if_socket_gone:
      if (socket_gone(socket_.get())) shut_down();
      break;
    case TransportError::no: break;
  }
  return shut_;
}

void Connection::release() noexcept {
  // libssh2 frees the session's channels with it and would wait for the
  // server to answer each close still open; a shut socket answers at once.
  if (!abandoned_.empty() && socket_) ::shutdown(socket_.get(), SHUT_RDWR);
  // The list is emptied before the session check, so even a connection without a session keeps no
  // parked pointers.
  abandoned_.clear();
  if (!session_) return;
  // Resetting runs SessionDeleter, that is libssh2_session_free.
  session_.reset();
  // A connection's buffers sit in the arena of whichever thread used it last.
  release_free_memory();
}

void SessionDeleter::operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
void ChannelDeleter::operator()(LIBSSH2_CHANNEL* c) const {
  // Runs just before the blocking close, so a failed transport of the thread's in-use connection
  // is shut first.
  give_up_failed_transport();
  libssh2_channel_free(c);
}
void SftpDeleter::operator()(LIBSSH2_SFTP* s) const {
  give_up_failed_transport();
  libssh2_sftp_shutdown(s);
}
void SftpHandleDeleter::operator()(LIBSSH2_SFTP_HANDLE* h) const {
  give_up_failed_transport();
  libssh2_sftp_close_handle(h);
}
void AgentDeleter::operator()(LIBSSH2_AGENT* a) const {
  // The agent connection is closed before the agent object is freed.
  libssh2_agent_disconnect(a);
  libssh2_agent_free(a);
}
void KnownHostsDeleter::operator()(LIBSSH2_KNOWNHOSTS* k) const { libssh2_knownhost_free(k); }

// Fallback text for a code when libssh2 left no message; codes not listed here read as unknown
// error.
std::string describe_error_code(int code) {
  switch (code) {
    case LIBSSH2_ERROR_SOCKET_NONE: return "no socket";
    case LIBSSH2_ERROR_BANNER_RECV: return "banner receive failed";
    case LIBSSH2_ERROR_BANNER_SEND: return "banner send failed";
    case LIBSSH2_ERROR_INVALID_MAC: return "invalid MAC";
    case LIBSSH2_ERROR_KEX_FAILURE: return "key exchange failed";
    case LIBSSH2_ERROR_ALLOC: return "allocation failed";
    case LIBSSH2_ERROR_SOCKET_SEND: return "socket send failed";
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE: return "key exchange failure";
    case LIBSSH2_ERROR_TIMEOUT: return "timed out";
    case LIBSSH2_ERROR_HOSTKEY_INIT: return "host key init failed";
    case LIBSSH2_ERROR_HOSTKEY_SIGN: return "host key sign failed";
    case LIBSSH2_ERROR_DECRYPT: return "decrypt failed";
    case LIBSSH2_ERROR_SOCKET_DISCONNECT: return "socket disconnected";
    case LIBSSH2_ERROR_PROTO: return "protocol error";
    case LIBSSH2_ERROR_PASSWORD_EXPIRED: return "password expired";
    case LIBSSH2_ERROR_FILE: return "file error";
    case LIBSSH2_ERROR_METHOD_NONE: return "no method";
    case LIBSSH2_ERROR_AUTHENTICATION_FAILED: return "authentication failed";
    case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED: return "public key unverified";
    case LIBSSH2_ERROR_CHANNEL_OUTOFORDER: return "channel out of order";
    case LIBSSH2_ERROR_CHANNEL_FAILURE: return "channel failure";
    case LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED: return "channel request denied";
    case LIBSSH2_ERROR_CHANNEL_UNKNOWN: return "unknown channel";
    case LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED: return "channel window exceeded";
    case LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED: return "channel packet exceeded";
    case LIBSSH2_ERROR_CHANNEL_CLOSED: return "channel closed";
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT: return "channel EOF sent";
    case LIBSSH2_ERROR_SCP_PROTOCOL: return "SCP protocol error";
    case LIBSSH2_ERROR_ZLIB: return "zlib error";
    case LIBSSH2_ERROR_SOCKET_TIMEOUT: return "socket timed out";
    case LIBSSH2_ERROR_SFTP_PROTOCOL: return "SFTP protocol error";
    case LIBSSH2_ERROR_REQUEST_DENIED: return "request denied";
    case LIBSSH2_ERROR_METHOD_NOT_SUPPORTED: return "method not supported";
    case LIBSSH2_ERROR_INVAL: return "invalid argument";
    case LIBSSH2_ERROR_INVALID_POLL_TYPE: return "invalid poll type";
    case LIBSSH2_ERROR_PUBLICKEY_PROTOCOL: return "public key protocol error";
    case LIBSSH2_ERROR_EAGAIN: return "would block";
    case LIBSSH2_ERROR_BUFFER_TOO_SMALL: return "buffer too small";
    case LIBSSH2_ERROR_BAD_USE: return "bad use";
    case LIBSSH2_ERROR_COMPRESS: return "compression error";
    case LIBSSH2_ERROR_OUT_OF_BOUNDARY: return "out of boundary";
    case LIBSSH2_ERROR_AGENT_PROTOCOL: return "agent protocol error";
    case LIBSSH2_ERROR_SOCKET_RECV: return "socket receive failed";
    case LIBSSH2_ERROR_ENCRYPT: return "encrypt failed";
    case LIBSSH2_ERROR_BAD_SOCKET: return "bad socket";
    case LIBSSH2_ERROR_KNOWN_HOSTS: return "known hosts error";
    case LIBSSH2_ERROR_CHANNEL_WINDOW_FULL: return "channel window full";
    case LIBSSH2_ERROR_KEYFILE_AUTH_FAILED: return "key file authentication failed";
    case LIBSSH2_ERROR_RANDGEN: return "random generation failed";
    case LIBSSH2_ERROR_MISSING_USERAUTH_BANNER: return "missing userauth banner";
    case LIBSSH2_ERROR_ALGO_UNSUPPORTED: return "algorithm unsupported";
    default: return "unknown error";
  }
}

namespace {
std::pair<int, std::string> last(LIBSSH2_SESSION* session) {
  // A null session has nothing recorded, so it is reported as an allocation failure.
  if (session == nullptr) return {LIBSSH2_ERROR_ALLOC, describe_error_code(LIBSSH2_ERROR_ALLOC)};
  char* msg = nullptr;
  int len = 0;
  // With want_buf 0, msg points into the session's own storage, so the text is copied using its
  // length.
  int code = libssh2_session_last_error(session, &msg, &len, 0);
  std::string text = (msg != nullptr && len > 0) ? std::string(msg, static_cast<size_t>(len)) : std::string();
  if (text.empty()) text = describe_error_code(code);
  return {code, text};
}
}  // namespace

std::string session_error(LIBSSH2_SESSION* session) {
  auto [code, text] = last(session);
  return ssh_session_error_text(code, text);
}

std::string session_error(LIBSSH2_SESSION* session, int code) {
  auto [last_code, text] = last(session);
  // When the session's last recorded error is not the code this call returned, the recorded text
  // belongs to another failure, so only the generic description of code is used.
  if (last_code != code) text = describe_error_code(code);
  return ssh_session_error_text(code, text);
}

std::string session_error_message(LIBSSH2_SESSION* session) { return last(session).second; }

std::string sftp_error(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
  auto [code, text] = last(session);
  // Status 0 with a protocol error is libssh2's own complaint about a reply
  // (e.g. "Read Packet At Unexpected Offset"), not a server failure status.
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr && libssh2_sftp_last_error(sftp) != LIBSSH2_FX_OK)
    return sftp_status_error_text(libssh2_sftp_last_error(sftp));
  // Any other failure, including a protocol error whose server status is OK, keeps the session's
  // code and text.
  return ssh_session_error_text(code, text);
}

std::string sftp_error_message(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
  // Makes the same choice as sftp_error, but returns the bare status name or libssh2's own text
  // without passing it through ssh_session_error_text.
  auto [code, text] = last(session);
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr && libssh2_sftp_last_error(sftp) != LIBSSH2_FX_OK)
    return std::string(sftp_status_name(libssh2_sftp_last_error(sftp)));
  return text;
}

}  // namespace vantorel::libssh2
