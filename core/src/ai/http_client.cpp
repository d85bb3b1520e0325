/*
 * Carries out HTTP requests with libcurl for the AI client and turns their answers into text.
 * url_problem and valid_header_value screen URLs and header values. A Client holds one curl easy
 * handle that perform() takes over, so each client serves one request. perform follows redirects
 * itself under one deadline and a capped body, rebuilding the headers for every hop so credentials
 * go only to the first origin and a request turned into a GET drops its content type. status_text
 * and body_text build error text from a status code and from a body decoded by its charset.
 */
#include "ai/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/worker_check.hpp"

namespace vantorel::ai::http {
namespace {

// Runs curl_global_init once per process, whichever of url_problem and Client::create is called
// first; call_once makes callers that race wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns a string that curl_url_get allocated and frees it with curl_free.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// Whole mebibytes print as MiB: 64 << 20 gives "64 MiB", 1000 gives "1000 bytes", and 0 gives "0
// MiB".
std::string limit_text(std::size_t limit) {
  if (limit % (1u << 20) == 0) return fmt::format("{} MiB", limit >> 20);
  return fmt::format("{} bytes", limit);
}

// Shared with on_body through CURLOPT_WRITEDATA. The handle lets on_body ask for the status
// mid-transfer, and the two flags tell perform() why a transfer stopped.
struct Sink {
  CURL* handle;
  std::string body;
  std::size_t limit;
  bool skip_error_body;
  bool over_limit = false;
  bool skipped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t len = size * n;
  // With skip_error_body set, each chunk asks for the status, and a status outside 200 to 399
  // stops the transfer before any of its body is kept.
  if (sink.skip_error_body) {
    long status = 0;
    curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
    // A redirect's body is read (and dropped) so its target stays known.
    if (status < 200 || status > 399) {
      sink.skipped = true;
      return 0;  // ends the transfer; perform() treats it as done
    }
  }
  // The body never grows past limit, so the subtraction cannot wrap: with a limit of 10, 8 bytes
  // held and a 3-byte chunk, 3 > 2 stops the transfer. Returning less than len makes curl end with
  // CURLE_WRITE_ERROR.
  if (len > sink.limit - sink.body.size()) {
    sink.over_limit = true;
    return 0;
  }
  sink.body.append(data, len);
  return len;
}

}  // namespace

// Returns why a URL is refused, or nullopt. The URL must parse, have an http or https scheme in
// any letter case, and have a non-empty host; an ftp URL gives "URL scheme is not allowed".
std::optional<std::string> url_problem(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return "out of memory";
  const std::string text(url);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) return curl_url_strerror(rc);
  CurlString scheme;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p) return "no scheme";
  // curl would also open file:, ftp: and the rest; only the web is wanted.
  if (const auto s = lower(scheme.p); s != "http" && s != "https") return "URL scheme is not allowed";
  CurlString host;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p || !*host.p) return "empty host";
  return std::nullopt;
}

// Allows tab, printable ASCII and any byte from 0x80 up. CR, LF, the other controls and DEL are
// refused, so a value cannot start a header line of its own; the empty value passes.
bool valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// The handle is made here once; perform() takes it, so a Client serves one request.
Result<Client> Client::create() {
  global_init();
  EasyHandle h(curl_easy_init());
  if (!h) return fail("Failed to build HTTP client: libcurl could not create a handle");
  return Client(std::move(h));
}

void Client::EasyCleanup::operator()(void* handle) const { curl_easy_cleanup(handle); }

namespace {

// "scheme://host:port", lower-cased, the default port filled in; empty when
// the URL does not parse.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  CurlString scheme, host, port;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) != CURLUE_OK)
    return {};
  return fmt::format("{}://{}:{}", lower(scheme.p), lower(host.p), port.p);
}

// 300, 304 and 305 are not followed; they come back as the final response.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The header lines of one hop: credentials only towards the first origin,
// no content type once the request has become a GET.
std::unique_ptr<curl_slist, SlistFree> header_list(const Request& request, bool with_credentials, bool post,
                                                   bool& ok) {
  // curl_slist_append returns the list's head, which is the node the unique_ptr already holds
  // unless the list was empty. So the pointer is released before the head is taken back, and a
  // null return leaves the list held and sets ok to false.
  std::unique_ptr<curl_slist, SlistFree> list;
  ok = true;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return ok = false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // Names are compared case-insensitively, so "Authorization" is dropped even when
    // credential_headers names "authorization".
    const std::string lname = lower(name);
    if (!with_credentials &&
        std::ranges::any_of(request.credential_headers, [&](const std::string& c) { return lower(c) == lname; }))
      continue;
    if (!post && lname == "content-type") continue;
    // "name:" alone would remove the header; "name;" sends it empty.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return list;
  }
  // Large bodies would otherwise wait for a 100-continue first.
  if (post) add("Expect:");
  return list;
}

}  // namespace

Result<Response> Client::perform(const Request& request) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  // A Client whose handle an earlier perform() took fails here.
  if (!handle_) return fail("Failed to build HTTP client: handle already used");
  // The URL and header values are checked before the handle is taken, so a refused request leaves
  // the client usable.
  if (auto problem = url_problem(request.url)) return fail(fmt::format("Invalid URL: {}", *problem));
  for (const auto& header : request.headers)
    if (!valid_header_value(header.second)) return fail("Failed to build request: invalid header value");
  // The handle is spent: nothing of this request stays with it.
  const EasyHandle owned = std::move(handle_);
  CURL* h = owned.get();

  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink{h, {}, request.body_limit, request.skip_error_body};
  // Only http and https are allowed, and curl's own following is off so the loop below can rebuild
  // the headers and screen each target.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps curl's timeouts from using signals, which other threads of the program could
  // receive.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  // Computed once. An unparsable first URL gives an empty origin, and then no hop carries
  // credentials.
  const std::string first_origin = origin_of(request.url);
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string url = request.url;
  bool post = request.body.has_value();
  // Each pass is one hop, and redirects counts the hops already followed, so kMaxRedirects
  // redirects are followed and the next one fails.
  for (int redirects = 0;; ++redirects) {
    bool built = false;
    auto headers = header_list(request, !first_origin.empty() && origin_of(url) == first_origin, post, built);
    if (!built) return fail("Failed to build request: out of memory");
    // Cleared per hop so an earlier hop's error text, body or flags cannot show in this one.
    errbuf[0] = '\0';
    sink.body.clear();
    sink.over_limit = sink.skipped = false;
    // One time-out for the whole chain; 0 would mean none, so at least 1 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 100 ms left the hop gets 100 ms; once the deadline has passed, left is zero or negative
    // and the hop gets 1 ms and times out.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // headers lives until the end of this pass, past curl_easy_perform, which reads the list
    // during the transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (post) {
      // POSTFIELDS points at request.body without copying it, so the body must stay as it is until
      // perform() returns; request is the caller's and outlives the call.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else {
      // HTTPGET turns the handle back to a GET after an earlier POST hop.
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    Response out;
    // The status stays 0 when no response arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.content_type = type;

    // The write error that on_body raises to skip a refused body is not a failure: the response
    // comes back with its status and an empty body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.skipped)) {
      if (sink.over_limit)
        return fail(fmt::format("Response body exceeds the limit of {}", limit_text(request.body_limit)));
      const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // A known status outside 300 to 399 means the final headers came, so the failure happened
      // while reading the body. A timeout after a 200 reads "error reading response body: ...",
      // while a refused connection reads "error sending request: ...".
      const bool got_final_headers = out.status != 0 && (out.status < 300 || out.status > 399);
      return fail(
          fmt::format("{}: {}", got_final_headers ? "error reading response body" : "error sending request", detail));
    }
    char* next = nullptr;
    // A followed status with no Location curl can resolve also ends the chain, returning that
    // redirect response itself.
    if (!is_followed_redirect(out.status) || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        !next) {
      out.body = std::move(sink.body);
      return out;
    }
    if (redirects == kMaxRedirects)
      return fail(fmt::format("error sending request: Maximum ({}) redirects followed", kMaxRedirects));
    // The target is screened like the first URL, so a redirect cannot lead to another scheme or an
    // empty host.
    if (auto problem = url_problem(next))
      return fail(fmt::format("error sending request: redirect refused: {}", *problem));
    url = next;
    // 301, 302 and 303 turn a POST into a GET without a body; 307 and 308
    // repeat the request as it was.
    if (out.status == 301 || out.status == 302 || out.status == 303) post = false;
  }
}

// Unknown codes keep their number: 299 gives "299 <unknown status code>".
std::string status_text(long status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Content Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Content"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: phrase = "<unknown status code>"; break;
  }
  return fmt::format("{} {}", status, phrase);
}

namespace {

// The charset parameter of a Content-Type value, lower-cased; empty if none.
std::string declared_charset(std::string_view type) {
  // charset= counts only at the start of a parameter: "text/plain; xcharset=a;
  // charset=\"ISO-8859-1\"" skips the first match and gives iso-8859-1 without the quotes.
  const std::string t = lower(type);
  auto pos = t.find("charset=");
  while (pos != std::string::npos && pos > 0 && t[pos - 1] != ';' && t[pos - 1] != ' ' && t[pos - 1] != '\t')
    pos = t.find("charset=", pos + 1);
  if (pos == std::string::npos) return {};
  std::string value = t.substr(pos + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

struct IconvClose {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// Converts with iconv, one U+FFFD per byte it cannot decode.
std::optional<std::string> decode(std::string_view bytes, const std::string& charset) {
  // Web content labels these as windows-1252, a superset of both.
  const std::string from =
      (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii")
          ? std::string("WINDOWS-1252")
          : charset;
  // A charset iconv does not know fails here, and body_text then falls back to lossy UTF-8.
  iconv_t raw = iconv_open("UTF-8", from.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvClose> cd(raw);
  std::string out;
  // Copied because iconv takes a non-const input pointer.
  std::string in(bytes);
  char* ip = in.data();
  std::size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* op = buf;
    std::size_t room = sizeof buf;
    const std::size_t r = iconv(raw, &ip, &left, &op, &room);
    out.append(buf, op);
    // E2BIG only means buf was full; its bytes are already in out, so the loop goes on.
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // An invalid or cut-off sequence: replace one byte and go on.
    out += "\xEF\xBF\xBD";
    ++ip;
    --left;
    // Resets the converter's shift state before the next byte.
    iconv(raw, nullptr, nullptr, nullptr, nullptr);
  }
  char* op = buf;
  std::size_t room = sizeof buf;
  // Flushes any shift sequence still held at the end of the input.
  iconv(raw, nullptr, nullptr, &op, &room);
  out.append(buf, op);
  return out;
}

}  // namespace

std::string body_text(const Response& response) {
  const std::string charset = declared_charset(response.content_type);
  // UTF-8, no charset, or a charset iconv cannot open all go through utf8::lossy.
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto text = decode(response.body, charset)) return std::move(*text);
  }
  return utf8::lossy(response.body);
}

}  // namespace vantorel::ai::http
