#pragma once
// The one place that speaks libcurl: one fresh handle per request, redirects
// followed, proxies from the environment, the system's trust store, no
// User-Agent. Header values never reach an error text.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vantorel::ai::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  Headers headers;                  // sent in this order
  std::optional<std::string> body;  // present: POST with this body; absent: GET
  std::chrono::milliseconds timeout{30000};  // the whole exchange, body included
  std::size_t body_limit = 64u << 20;
  // Only a 2xx body is wanted; any other status ends the transfer after its
  // headers.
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

// One HTTP client: a fresh libcurl handle that sends one request.
class Client {
 public:
  static Result<Client> create();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Blocking: call it from the blocking pool. The handle is spent afterwards.
  Result<Response> perform(const Request& request);

 private:
  explicit Client(void* handle) : handle_(handle) {}
  void* handle_;
};

// "404 Not Found"; a code without a standard phrase keeps a placeholder.
std::string status_text(long status);

// The body as text in the charset the response declares (UTF-8 when none or
// unknown); undecodable bytes become U+FFFD.
std::string body_text(const Response& response);

}  // namespace vantorel::ai::http
