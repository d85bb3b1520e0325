/*
 * Runs a local SOCKS5 relay on a thread and main context of its own, through which the web views'
 * connections pass. It also checks that the server behind the page address belongs to this user or
 * to root, using the socket tables. Each accepted connection becomes a heap RelayClient that moves
 * through the handshake as a chain of async reads and writes, each naming the next step, until it
 * is refused, ended or spliced to an upstream connection. Connections to the page's host and port
 * go to the address the last load pinned, and only after a fresh check of its owner; all others go
 * out through the system proxy. check() is called from the GTK thread, runs on the relay's context
 * and posts its result back.
 */
#include "gtk/page_relay.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <future>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/socket_owners.hpp"

namespace vantorel::platform::gtk {

namespace {

bool allowed_uid(unsigned uid) { return uid == 0 || uid == ::getuid(); }

// Only inet addresses give an endpoint; the address bytes are copied at their native size, 4 for
// IPv4 or 16 for IPv6.
std::optional<Endpoint> endpoint_of(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return std::nullopt;
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  GInetAddress* ip = g_inet_socket_address_get_address(inet);
  Endpoint e;
  e.v6 = g_inet_address_get_family(ip) == G_SOCKET_FAMILY_IPV6;
  std::memcpy(e.address.data(), g_inet_address_to_bytes(ip), g_inet_address_get_native_size(ip));
  e.port = g_inet_socket_address_get_port(inet);
  return e;
}

using SocketAddressPtr = GObjectPtr<GSocketAddress>;

// Both helpers take over the reference GIO returns; a failed lookup gives an empty pointer, which
// endpoint_of turns into no endpoint.
SocketAddressPtr remote_of(GSocketConnection* c) {
  return SocketAddressPtr(g_socket_connection_get_remote_address(c, nullptr));
}
SocketAddressPtr local_of(GSocketConnection* c) {
  return SocketAddressPtr(g_socket_connection_get_local_address(c, nullptr));
}

// Proxy use is off, so the check reaches the server itself and the listener found in the tables is
// the one that took the connection.
GObjectPtr<GSocketClient> direct_client() {
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  g_socket_client_set_enable_proxy(client.get(), FALSE);
  return client;
}

// The owner of the listening socket that took `connection`.
PageServerCheck judge(GObjectPtr<GSocketConnection> connection) {
  // The verdict is own only when some listener matched; each listener of a uid that is neither
  // root nor this user turns it to other_user, and the last such uid is kept.
  PageServerCheck c;
  auto remote = endpoint_of(remote_of(connection.get()).get());
  c.connection = std::move(connection);
  if (!remote) {
    c.verdict = PageServerCheck::Verdict::owner_unknown;
    return c;
  }
  c.address = endpoint_text(*remote);
  // An IPv6 address is taken only by IPv6 sockets; an IPv4 one by either.
  const auto uids = listener_uids(remote->v6 ? read_socket_table(true) : read_socket_tables(), *remote);
  c.verdict = uids.empty() ? PageServerCheck::Verdict::owner_unknown : PageServerCheck::Verdict::own;
  for (unsigned uid : uids)
    if (!allowed_uid(uid)) {
      c.verdict = PageServerCheck::Verdict::other_user;
      c.uid = uid;
    }
  return c;
}

void write_stderr_line(const std::string& line) {
  (void)write_all(STDERR_FILENO, std::string(kBackendTag) + line + "\n");
}

// Connects to `target` (every address it stands for, in order, until one
// accepts) and judges the server that took the connection.
void check_server(GSocketConnectable* target, std::function<void(PageServerCheck)> done) {
  // The callback owns the heap copy of `done` and frees it on return; a failed connect reports
  // only the error text, with no connection and no owner looked up.
  g_socket_client_connect_async(
      direct_client().get(), target, nullptr,
      +[](GObject* client, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(PageServerCheck)>> done(
            static_cast<std::function<void(PageServerCheck)>*>(data));
        GErrorSlot err;
        GObjectPtr<GSocketConnection> conn(g_socket_client_connect_finish(G_SOCKET_CLIENT(client), res, err.out()));
        if (!conn) {
          PageServerCheck c;
          c.error = err.message_or("nothing answers");
          return (*done)(std::move(c));
        }
        (*done)(judge(std::move(conn)));
      },
      new std::function<void(PageServerCheck)>(std::move(done)));
}

// --- the SOCKS5 side (RFC 1928), CONNECT without authentication ---------------

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kConnect = 1;
enum Reply : std::uint8_t { kSucceeded = 0, kGeneralFailure = 1, kNotAllowed = 2, kRefused = 5, kNoCommand = 7 };

// One SOCKS client, from greeting to splice or end. Only one read or write is pending at a time,
// so each GIO callback holds the sole pointer, and finish() is the one place the client is
// deleted.
struct RelayClient {
  RelayClient(PageRelay* r, GSocketConnection* c) : relay(r), conn(G_SOCKET_CONNECTION(g_object_ref(c))) {}
  ~RelayClient() {
    if (counted) relay->release();
  }
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  PageRelay* relay;
  bool counted = true;  // until the splice takes the connection over
  GObjectPtr<GSocketConnection> conn;
  // The longest request: 4 bytes of header, a 255-byte name with its length, the port.
  std::array<std::uint8_t, 4 + 1 + 255 + 2> buf{};
  // Byte count of the pending read, checked against what arrived.
  std::size_t wanted = 0;
  // Step to run when the pending read or write completes.
  void (*next)(RelayClient*) = nullptr;
  bool tls = false;  // came in for an https or wss address
  std::string host;
  std::uint16_t port = 0;
  GObjectPtr<GSocketConnection> upstream;
};

void finish(RelayClient* c) { delete c; }

// Reads exactly n bytes to buf[at], then goes on with `then`; a short read ends the client.
void read_then(RelayClient* c, std::size_t at, std::size_t n, void (*then)(RelayClient*)) {
  c->wanted = n;
  c->next = then;
  g_input_stream_read_all_async(
      g_io_stream_get_input_stream(G_IO_STREAM(c->conn.get())), c->buf.data() + at, n, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* stream, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<RelayClient*>(data);
        gsize got = 0;
        // End of stream or an error before n bytes deletes the client, which gives back its relay
        // slot.
        if (!g_input_stream_read_all_finish(G_INPUT_STREAM(stream), res, &got, nullptr) || got != c->wanted)
          return finish(c);
        c->next(c);
      },
      c);
}

// Writes the first n bytes of buf; a failed write ends the client.
void write_then(RelayClient* c, std::size_t n, void (*then)(RelayClient*)) {
  c->next = then;
  g_output_stream_write_all_async(
      g_io_stream_get_output_stream(G_IO_STREAM(c->conn.get())), c->buf.data(), n, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* stream, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<RelayClient*>(data);
        if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), res, nullptr, nullptr)) return finish(c);
        c->next(c);
      },
      c);
}

// The reply's bound address says nothing: the client does not use it.
void reply(RelayClient* c, Reply code, void (*then)(RelayClient*)) {
  // Ten bytes: version, code, a zero reserved byte, address type 1 (IPv4), then a zero address and
  // a zero port.
  const std::uint8_t r[10] = {kVersion, code, 0, 1, 0, 0, 0, 0, 0, 0};
  std::memcpy(c->buf.data(), r, sizeof r);
  write_then(c, sizeof r, then);
}

// The reply is written before the client is deleted, so the web view learns why it was refused.
void refuse(RelayClient* c, Reply code) { reply(c, code, finish); }

// From here the two connections carry each other's bytes until either ends;
// the splice holds them both.
void splice(RelayClient* c) {
  // Both streams are closed when the splice ends.
  g_io_stream_splice_async(
      G_IO_STREAM(c->conn.get()), G_IO_STREAM(c->upstream.get()),
      static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 | G_IO_STREAM_SPLICE_CLOSE_STREAM2),
      G_PRIORITY_DEFAULT, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer relay) {
        g_io_stream_splice_finish(res, nullptr);
        // The slot the client was counted in is given back here, once, when the splice ends.
        static_cast<PageRelay*>(relay)->release();
      },
      c->relay);
  // This keeps finish() from releasing the slot a second time; deleting the client drops only its
  // own references.
  c->counted = false;
  finish(c);
}

void connected(RelayClient* c, GObjectPtr<GSocketConnection> upstream) {
  c->upstream = std::move(upstream);
  reply(c, kSucceeded, splice);
}

// The page's connections go where the last load of the page found its
// server, and only while that server is still the user's own.
void connect_page(RelayClient* c) {
  // A check that reached no server is refused as a failed connection. A server with a problem is
  // reported on standard error and refused as not allowed. Otherwise the connection the check made
  // becomes the upstream, so no second connect happens between the check and its use.
  auto judged = [c](PageServerCheck check) {
    if (check.verdict == PageServerCheck::Verdict::unreachable) return refuse(c, kRefused);
    if (const std::string why = check.problem(); !why.empty()) {
      write_stderr_line(fmt::format("Refusing a connection to {}:{}: {}", c->relay->host(), c->relay->port(), why));
      return refuse(c, kNotAllowed);
    }
    connected(c, std::move(check.connection));
  };
  // Without a pinned address, the host is resolved again and then checked.
  if (GSocketAddress* pinned = c->relay->pinned_address())
    check_server(G_SOCKET_CONNECTABLE(pinned), judged);
  else
    check_page_server(c->relay->host(), c->relay->port(), judged);
}

// Any other address: there as the web view would have gone itself, through
// whatever proxy the system names for its scheme.
void connect_other(RelayClient* c) {
  // The scheme lets the client's default proxy resolver pick the system's proxy: https for clients
  // that came in on the TLS port, http otherwise.
  GObjectPtr<GSocketConnectable> target(
      G_SOCKET_CONNECTABLE(g_object_new(G_TYPE_NETWORK_ADDRESS, "hostname", c->host.c_str(), "port", guint{c->port},
                                        "scheme", c->tls ? "https" : "http", nullptr)));
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  g_socket_client_connect_async(
      client.get(), target.get(), nullptr,
      +[](GObject* client, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<RelayClient*>(data);
        GObjectPtr<GSocketConnection> upstream(g_socket_client_connect_finish(G_SOCKET_CLIENT(client), res, nullptr));
        // A failed connect gets the refused code; its error is dropped.
        if (!upstream) return refuse(c, kRefused);
        connected(c, std::move(upstream));
      },
      c);
}

void connect_target(RelayClient* c) {
  // The host is compared without regard to case and the port exactly: "LOCALHOST" on the page's
  // port counts as the page when the page host is "localhost".
  if (g_ascii_strcasecmp(c->host.c_str(), c->relay->host().c_str()) == 0 && c->port == c->relay->port())
    return connect_page(c);
  connect_other(c);
}

// Big-endian: bytes 0x14 0x45 give 20 × 256 + 69 = 5189.
std::uint16_t port_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void got_name(RelayClient* c) {
  // buf[4] holds the name length read earlier; the name starts at buf[5], and its two port bytes
  // follow it.
  const std::size_t n = c->buf[4];
  c->host.assign(reinterpret_cast<const char*>(c->buf.data() + 5), n);
  c->port = port_at(c->buf.data() + 5 + n);
  // The host is later passed on as a C string, where a NUL would cut it short.
  if (c->host.find('\0') != std::string::npos) return refuse(c, kGeneralFailure);
  connect_target(c);
}

void got_address(RelayClient* c) {
  // Address type 4 means 16 address bytes; type 1, the only other that reaches here, means 4.
  const bool v6 = c->buf[3] == 4;
  const std::size_t n = v6 ? 16 : 4;
  GObjectPtr<GInetAddress> ip(
      g_inet_address_new_from_bytes(c->buf.data() + 4, v6 ? G_SOCKET_FAMILY_IPV6 : G_SOCKET_FAMILY_IPV4));
  c->port = port_at(c->buf.data() + 4 + n);
  // The text form of the address becomes the host, so connect_target compares it with the page
  // host as text.
  c->host = GTextPtr(g_inet_address_to_string(ip.get())).get();
  connect_target(c);
}

void got_request(RelayClient* c) {
  // buf holds version, command, a reserved byte and the address type; a wrong version ends the
  // client with no reply.
  if (c->buf[0] != kVersion) return finish(c);
  if (c->buf[1] != kConnect) return refuse(c, kNoCommand);
  switch (c->buf[3]) {
    // The address and its two port bytes are read to buf[4], after the header.
    case 1: return read_then(c, 4, 4 + 2, got_address);
    case 4: return read_then(c, 4, 16 + 2, got_address);
    case 3:
      return read_then(
          c, 4, 1, +[](RelayClient* c) {
            // A zero-length name is refused; otherwise the name and port are read after the length
            // byte.
            if (c->buf[4] == 0) return refuse(c, kGeneralFailure);
            read_then(c, 5, c->buf[4] + 2u, got_name);
          });
    default: return refuse(c, kGeneralFailure);
  }
}

void got_methods(RelayClient* c) {
  // buf[1] is the method count from the greeting, and the methods start at buf[2].
  const std::size_t n = c->buf[1];
  // Method 0, no authentication, is the only method the relay accepts.
  const bool no_auth = std::memchr(c->buf.data() + 2, 0, n) != nullptr;
  c->buf[0] = kVersion;
  // 0xFF tells the client that none of its methods is acceptable; the client is ended once that is
  // written.
  c->buf[1] = no_auth ? 0x00 : 0xFF;
  write_then(c, 2, no_auth ? +[](RelayClient* c) { read_then(c, 0, 4, got_request); } : finish);
}

void got_greeting(RelayClient* c) {
  // A wrong version or zero methods ends the client without a reply.
  if (c->buf[0] != kVersion || c->buf[1] == 0) return finish(c);
  read_then(c, 2, c->buf[1], got_methods);
}

// Only this user's own programs (the web views' network process) may use it.
bool from_own_user(GSocketConnection* conn) {
  auto peer = endpoint_of(remote_of(conn).get());
  auto self = endpoint_of(local_of(conn).get());
  if (!peer || !self) return false;
  // A peer whose owner cannot be found counts as not this user's.
  auto uid = connection_uid(read_socket_table(self->v6), *peer, *self);
  return uid && allowed_uid(*uid);
}

// Returning TRUE marks each connection as handled; refused ones are closed at once.
gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer relay) {
  if (!from_own_user(conn)) {
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    return TRUE;
  }
  if (!static_cast<PageRelay*>(relay)->admit()) {
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    return TRUE;
  }
  auto* c = new RelayClient(static_cast<PageRelay*>(relay), conn);
  auto self = endpoint_of(local_of(conn).get());
  // Which listening port took the connection tells whether it stands for an https or wss address.
  c->tls = self && self->port == c->relay->tls_port();
  // The greeting's first two bytes are the version and the method count.
  read_then(c, 0, 2, got_greeting);
  return TRUE;
}

}  // namespace

Result<PageAddress> parse_page_address(const std::string& uri) {
  GUriPtr u(g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!u || !g_uri_get_host(u.get()) || !*g_uri_get_host(u.get())) return fail("invalid page address: " + uri);
  PageAddress a{lower(g_uri_get_scheme(u.get())), g_uri_get_host(u.get()), 0};
  const int port = g_uri_get_port(u.get());
  a.port = static_cast<std::uint16_t>(port >= 0 ? port : a.scheme == "https" ? 443 : 80);
  return a;
}

std::string PageServerCheck::problem() const {
  // Only other_user and owner_unknown are problems; own and unreachable give empty text.
  switch (verdict) {
    case Verdict::other_user:
      return fmt::format("the server on {} belongs to uid {}, which is neither this user (uid {}) nor root", address,
                         uid, ::getuid());
    case Verdict::owner_unknown:
      return fmt::format("the owner of the server on {} is not in /proc/net/tcp or /proc/net/tcp6", address);
    case Verdict::own:
    case Verdict::unreachable: break;
  }
  return {};
}

std::string PageServerCheck::refusal_to_load(const std::string& uri) const {
  const std::string why = problem();
  // Empty when there is no problem, which decide_navigation takes as leave to load.
  return why.empty() ? why : fmt::format("Refusing to load {}: {}", uri, why);
}

void check_page_server(const std::string& host, std::uint16_t port, std::function<void(PageServerCheck)> done) {
  // The network address may stand for several addresses, which check_server tries in order.
  GObjectPtr<GSocketConnectable> target(g_network_address_new(host.c_str(), port));
  check_server(target.get(), std::move(done));
}

// A context and loop of its own keep the relay's I/O off the GTK main loop.
PageRelay::PageRelay(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

Result<std::unique_ptr<PageRelay>> PageRelay::start(std::string host, std::uint16_t port) {
  // start() blocks until run() reports that both ports listen, or why they cannot. So `ready`
  // outlives its use on the thread, and proxy_uri sees both ports once start() returns.
  std::unique_ptr<PageRelay> relay(new PageRelay(std::move(host), port));
  std::promise<Status> ready;
  auto listening = ready.get_future();
  PageRelay* raw = relay.get();
  relay->thread_ = std::thread([raw, &ready] { raw->run([&ready](Status s) { ready.set_value(std::move(s)); }); });
  if (auto ok = listening.get(); !ok) return fail(ok.error());
  return relay;
}

void PageRelay::run(std::function<void(Status)> ready) {
  // As the thread default, this context dispatches the service and every async call its handlers
  // start.
  g_main_context_push_thread_default(context_);
  GObjectPtr<GSocketService> service(g_socket_service_new());
  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  // One port for plain HTTP and WebSocket traffic, one for TLS: connections
  // to other addresses go through the proxy the system names for each.
  for (std::uint16_t* port : {&plain_port_, &tls_port_}) {
    // Port 0 lets the system pick a free loopback port; the chosen one is read back from `bound`.
    GObjectPtr<GSocketAddress> any_port(g_inet_socket_address_new(loopback.get(), 0));
    GSocketAddress* bound = nullptr;
    GErrorSlot err;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), any_port.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, &bound, err.out())) {
      g_main_context_pop_thread_default(context_);
      return ready(fail("the page relay cannot listen: " + err.message_or("no reason given")));
    }
    *port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
  }
  g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), this);
  g_socket_service_start(service.get());
  // Reported only after the service has started, so connections that arrive as soon as start()
  // returns are accepted.
  ready({});
  g_main_loop_run(loop_);
  // After the loop quits, the listeners are closed before the context is popped.
  g_socket_service_stop(service.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service.get()));
  g_main_context_pop_thread_default(context_);
}

PageRelay::~PageRelay() {
  if (thread_.joinable()) {
    // The quit is queued on the relay's context so the relay's thread runs it; the join then waits
    // for run() to close the listeners.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool PageRelay::admit() {
  // admit and release are both called from handlers on the relay's own context, so connections_
  // changes on one thread.
  if (connections_ < kMaxConnections) {
    ++connections_;
    return true;
  }
  if (!said_full_)
    write_stderr_line(
        fmt::format("The page relay holds {} connections: it refuses more until some end", kMaxConnections));
  said_full_ = true;
  return false;
}

// The count drops by one for each ended client; once it is back at half the limit, the full notice
// may be given again the next time it fills.
void PageRelay::release() {
  // Said once per time it fills, however long a flood lasts.
  if (--connections_ <= kMaxConnections / 2) said_full_ = false;
}

std::string PageRelay::proxy_uri(bool tls) const {
  // Both ports listen on IPv4 loopback; which one the web view uses tells the relay whether the
  // address was https or wss.
  return fmt::format("socks5://127.0.0.1:{}", tls ? tls_port_ : plain_port_);
}

void PageRelay::check(std::function<void(PageServerCheck)> done) {
  // Job carries the callback onto the relay's context on the heap; the invoked function deletes
  // it.
  struct Job {
    PageRelay* relay;
    std::function<void(PageServerCheck)> done;
  };
  // The check, and the write to pinned_, happen on the relay's thread, the same thread on which
  // connect_page reads pinned_.
  g_main_context_invoke(
      context_,
      +[](gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        PageRelay* relay = job->relay;
        // The server found becomes the pinned address only when it has no problem; otherwise the
        // pin is cleared, and page connections resolve and check afresh.
        check_page_server(relay->host(), relay->port(), [relay, done = std::move(job->done)](PageServerCheck c) {
          // What the load then connects to is the server this check found.
          relay->pinned_.reset(c.problem().empty() && c.connection ? remote_of(c.connection.get()).release()
                                                                   : nullptr);
          // The shared pointer lets the posted lambda, which std::function copies, hold one check
          // and hand it to `done` by move.
          auto held = std::make_shared<PageServerCheck>(std::move(c));
          post_to_main([done, held] { done(std::move(*held)); });
        });
        return G_SOURCE_REMOVE;
      },
      new Job{this, std::move(done)});
}

}  // namespace vantorel::platform::gtk
