#pragma once
// The one place that speaks libcurl: one fresh handle per request, redirects
// followed, proxies from the environment, the system's trust store, no
// User-Agent. Header values never reach an error text.
//
// Redirects are followed here rather than by libcurl: libcurl keeps sending
// every custom header but "Authorization" to whatever host a redirect names,
// and a provider key travels in others ("x-api-key").
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/timeouts.hpp"

namespace vantorel::ai::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  Headers headers;  // sent in this order
  // Names of headers in `headers` that carry a credential: sent only while a
  // redirect stays on the first request's scheme, host and port.
  std::vector<std::string> credential_headers;
  std::optional<std::string> body;  // present: POST with this body; absent: GET
  // The whole exchange, redirects and body included; each caller sets its own.
  std::chrono::milliseconds timeout = timeouts::kAiModelList;
  std::size_t body_limit = 64u << 20;
  // Only a 2xx body is wanted; any other status but a redirect ends the
  // transfer after its headers.
  bool skip_error_body = false;
};

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Why a URL cannot be used, or nothing: it must be absolute http or https
// with a host.
std::optional<std::string> url_problem(std::string_view url);

// A header value may hold tab and visible characters, not other controls.
bool valid_header_value(std::string_view value);

// At most this many redirects are followed for one request.
inline constexpr int kMaxRedirects = 10;

// One HTTP client: a fresh libcurl handle that sends one request.
class Client {
 public:
  static Result<Client> create();

  // Blocking: call it from the blocking pool. The handle is spent afterwards.
  Result<Response> perform(const Request& request);

 private:
  // libcurl's easy handle is a `void` to its users.
  struct EasyCleanup {
    void operator()(void* handle) const;
  };
  using EasyHandle = std::unique_ptr<void, EasyCleanup>;

  explicit Client(EasyHandle handle) : handle_(std::move(handle)) {}
  EasyHandle handle_;
};

// "404 Not Found"; a code without a standard phrase keeps a placeholder.
std::string status_text(long status);

// The body as text in the charset the response declares (UTF-8 when none or
// unknown); undecodable bytes become U+FFFD.
std::string body_text(const Response& response);

}  // namespace vantorel::ai::http
