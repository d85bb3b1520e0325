#pragma once
// Who serves the page address. The web views reach it only through a relay
// of the application's own (a SOCKS5 proxy on 127.0.0.1 for their HTTP and
// WebSocket traffic), which connects as the web view itself would, by
// GLib's resolver order to the first address that accepts, and hands a
// connection over only when its listening socket belongs to the user running
// the application or to root. Checked on every connection, the check cannot
// be raced by a listener that comes after it.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk {

struct PageServerCheck {
  enum class Verdict { own, other_user, owner_unknown, unreachable };
  Verdict verdict = Verdict::unreachable;
  std::string address;                       // the socket that answered, "[::1]:1420"
  unsigned uid = 0;                          // its owner, for other_user
  std::string error;                         // for unreachable: why nothing answered
  GObjectPtr<GSocketConnection> connection;  // the connection that was checked

  // Why nothing may come from it, or empty: the user's own (or root's)
  // server, or none at all.
  std::string problem() const;
  // "Refusing to load {uri}: {problem}", or empty.
  std::string refusal_to_load(const std::string& uri) const;
};

// The scheme, host and port of a page address ("http", "localhost", 1420).
struct PageAddress {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};
Result<PageAddress> parse_page_address(const std::string& uri);

// Connects to host:port as a web view would and checks who listens there;
// `done` runs on the calling thread's default main context.
void check_page_server(const std::string& host, std::uint16_t port, std::function<void(PageServerCheck)> done);

class PageRelay {
 public:
  // The relay of host:port, with a thread of its own.
  static Result<std::unique_ptr<PageRelay>> start(std::string host, std::uint16_t port);
  ~PageRelay();
  PageRelay(const PageRelay&) = delete;
  PageRelay& operator=(const PageRelay&) = delete;

  // Where the web views send their plain HTTP and WebSocket traffic, or with
  // `tls` their HTTPS and secure WebSocket traffic: "socks5://127.0.0.1:{port}".
  std::string proxy_uri(bool tls) const;
  std::uint16_t tls_port() const { return tls_port_; }
  // check_page_server on the relay's thread, before a load of the page
  // address; the load's connections then go to the server it found, for as
  // long as that is the user's own. `done` runs on the main thread.
  void check(std::function<void(PageServerCheck)> done);
  // Where the last check found the page's server; on the relay's thread only.
  GSocketAddress* pinned_address() const { return pinned_.get(); }

  // Connections the relay holds at once, at most: far above what a page
  // keeps open (a handful to its server, a few to each other host), and far
  // below what would leave the application short of descriptors of its own.
  static constexpr int kMaxConnections = 128;
  // On the relay's thread: counts a connection in, unless the relay is full.
  bool admit();
  void release();

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  PageRelay(std::string host, std::uint16_t port);
  void run(std::function<void(Status)> ready);

  std::string host_;
  std::uint16_t port_;
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
  GObjectPtr<GSocketAddress> pinned_;
  int connections_ = 0;
  bool said_full_ = false;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace vantorel::platform::gtk
