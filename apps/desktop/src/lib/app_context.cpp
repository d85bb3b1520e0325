/*
 * Parses version strings and development addresses, and builds the application context from
 * compiled constants, the embedded icons and the page grants. make_app_context checks the
 * development address before it fills in the window and icons, and checks the version after. It
 * returns a ContextFailure holding the message and the source location of the first failing check.
 * parse_semver strips build metadata at the first '+' and then the pre-release at the first '-'.
 * Only after that does it split the remaining core into exactly three numeric parts.
 */
#include "app_context.hpp"

#include <fmt/core.h>

#include <charconv>
#include <vector>

#include "base/text.hpp"
#include "embedded_icons.hpp"
#include "grants.hpp"

namespace vantorel::desktop {

namespace {

constexpr std::string_view kProductName = "Vantorel";
constexpr std::string_view kIdentifier = "com.vantorel.desktop";

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts digits only, with no leading zero unless the part is just "0". "" fails as invalid, "07"
// fails on its leading zero, and "4294967296" overflows from_chars and is reported as too large.
Result<std::uint32_t> numeric_part(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return fail(fmt::format("invalid {} version number {:?}", what, std::string(s)));
  if (s.size() > 1 && s[0] == '0') return fail(fmt::format("leading zero in {} version number", what));
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return fail(fmt::format("{} version number too large", what));
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a
// pre-release without leading zeros.
Status check_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return fail("empty identifier in version");
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    // A length of npos takes the rest of the text. For "alpha.1" the loop yields "alpha", then
    // "1".
    const auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // This catches "a..b" and a leading or trailing dot.
    if (id.empty()) return fail("empty identifier in version");
    if (id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
        std::string_view::npos)
      return fail(fmt::format("unexpected character in version identifier {:?}", std::string(id)));
    // Only pre-release identifiers are held to this rule: "-rc.01" is refused, but "+01" is
    // accepted as build metadata.
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0')
      return fail("leading zero in a numeric pre-release identifier");
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // '+' is split off first because build metadata may itself hold '-'. "1.2.3-rc.1+exp.sha-5"
  // gives build "exp.sha-5", pre-release "rc.1" and core "1.2.3".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (auto ok = check_identifiers(v.build, false); !ok) return fail(ok.error());
    core = core.substr(0, plus);
  }
  // The first dash ends the core, so later dashes stay in the pre-release: "1.0.0-x-y" gives
  // "x-y".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (auto ok = check_identifiers(v.pre_release, true); !ok) return fail(ok.error());
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = core.find('.', start);
    parts.push_back(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail(fmt::format("expected major.minor.patch, found {:?}", std::string(text)));
  static constexpr std::string_view kWhat[] = {"major", "minor", "patch"};
  std::uint32_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = numeric_part(parts[i], kWhat[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
  }
  return v;
}

Result<std::string> parse_http_origin(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("http://"))
    scheme = "http";
  else if (url.starts_with("https://"))
    scheme = "https";
  else
    return fail(fmt::format("not an http(s) address: {:?}", std::string(url)));
  // The +3 skips "://".
  std::string_view rest = url.substr(scheme.size() + 3);
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed in the address");
  std::string_view host = authority;
  std::string_view port;
  // The last colon splits off a port unless the authority ends in ']'. That keeps a bracketed IPv6
  // host like "[::1]" whole, while "[::1]:8080" still splits.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // At most five digits is checked before conversion, so the value fits an unsigned. "99999"
    // still fails the 65535 check below.
    if (!is_digits(port) || port.size() > 5) return fail(fmt::format("invalid port in {:?}", std::string(url)));
    unsigned n = 0;
    std::from_chars(port.data(), port.data() + port.size(), n);
    if (n > 65535) return fail(fmt::format("invalid port in {:?}", std::string(url)));
    if ((scheme == "http" && n == 80) || (scheme == "https" && n == 443)) port = {};
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos)
    return fail(fmt::format("empty or invalid host in {:?}", std::string(url)));
  std::string origin = lower(fmt::format("{}://{}", scheme, host));
  if (!port.empty()) origin += fmt::format(":{}", port);
  return origin;
}

std::expected<platform::AppContext, ContextFailure> make_app_context(const ContextTexts& texts) {
  platform::AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(texts.version);
  ctx.identifier = std::string(kIdentifier);

  auto origin = parse_http_origin(texts.dev_url);
  if (!origin)
    return std::unexpected(ContextFailure{"failed to parse the development address: " + origin.error(),
                                          std::source_location::current()});
  ctx.dev_url = std::string(texts.dev_url);
  // The development origin is the only local origin.
  ctx.local_origins = {*origin};

  platform::WindowConfig window;
  window.label = "main";
  window.title = std::string(kProductName);
  window.width = 1200;
  window.height = 800;
  window.url = "index.html";
  ctx.windows = {window};

  const auto icon = app_icon_icns();
  ctx.app_icon.assign(icon.begin(), icon.end());
  const auto rgba = default_window_icon_rgba();
  ctx.default_window_icon_rgba.assign(rgba.begin(), rgba.end());
  ctx.default_window_icon_width = ctx.default_window_icon_height = kDefaultWindowIconSize;

  // ctx.version keeps the raw text set above. The package takes only the three numbers, so
  // pre-release and build are not carried into it.
  auto version = parse_semver(texts.version);
  if (!version)
    return std::unexpected(
        ContextFailure{"failed to parse the package version: " + version.error(), std::source_location::current()});
  ctx.package.name = std::string(kProductName);
  ctx.package.major = version->major;
  ctx.package.minor = version->minor;
  ctx.package.patch = version->patch;
  ctx.grants = page_grants();
  return ctx;
}

}  // namespace vantorel::desktop
