/*
 * Reduces a URI to its lower-cased origin, the form compared with the application's local origins.
 */
#include "gtk/origin.hpp"

#include "base/text.hpp"
#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk {

namespace {
int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}
}  // namespace

std::string origin_of(const std::string& uri) {
  GUriPtr u(g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!u) return "null";
  const char* host = g_uri_get_host(u.get());
  // A URI without a host, or with an empty host, has no origin.
  if (!host || !*host) return "null";
  const std::string scheme = lower(g_uri_get_scheme(u.get()));
  std::string out = scheme + "://" + lower(host);
  const int port = g_uri_get_port(u.get());
  if (port != -1 && port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

}  // namespace vantorel::platform::gtk
