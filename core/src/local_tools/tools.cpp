/*
 * Local SSH helpers the page calls: checking the ssh install, listing keys in ~/.ssh, generating a
 * key with ssh-keygen and opening a link with a launcher program. Each entry point starts with the
 * not-on-worker assertion because it runs programs or touches files. Input the page controls is
 * refused with an {"error", "success": false} object inside a successful Result, while system
 * failures come back as a failed Result. Paths go through utf8::lossy before they reach the json.
 */
#include "local_tools/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <ctime>
#include <fmt/format.h>
#include <string_view>

#include "base/files.hpp"
#include "base/home.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/whole_value.hpp"
#include "base/worker_check.hpp"

namespace vantorel::local_tools {
namespace {

constexpr std::string_view kPlatform = "macos";
constexpr std::string_view kNoHome = "Could not find home directory";
constexpr std::string_view kDefaultComment = "vantorel@local";
constexpr std::array<std::string_view, 3> kKeyNames = {"id_ed25519", "id_rsa", "id_ecdsa"};

// Paths are raw bytes; lossy replaces each ill-formed subpart with U+FFFD so the text sent is
// valid UTF-8.
std::string path_text(const std::string& path) { return utf8::lossy(path); }

// Birth time in whole milliseconds since the epoch, "0" before it, "" when
// the file system keeps none.
std::string created_text(const std::string& path) {
  struct statx stx {};
  // The kernel may leave the birth time unfilled, which stx_mask reveals; 12 s and 345678901 ns
  // give "12345".
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0 || (stx.stx_mask & STATX_BTIME) == 0) return "";
  if (stx.stx_btime.tv_sec < 0) return "0";
  const auto ms = static_cast<unsigned long long>(stx.stx_btime.tv_sec) * 1000ULL + stx.stx_btime.tv_nsec / 1000000U;
  return std::to_string(ms);
}

json key_entry(const std::string& dir, std::string_view name, const std::string& private_path) {
  const std::string public_path = join_path(dir, fmt::format("{}.pub", name));
  bool has_public = false;
  std::string public_content;
  // A public key file that exists but cannot be read is reported as absent; a readable one has its
  // surrounding white space, such as a final newline, trimmed.
  if (path_exists(public_path)) {
    if (auto text = read_text_file(public_path)) {
      has_public = true;
      public_content = trim_unicode_space(*text);
    }
  }
  return json{
      {"created", created_text(private_path)},
      {"hasPublicKey", has_public},
      {"path", path_text(private_path)},
      {"privateKeyPath", path_text(private_path)},
      {"publicKeyContent", public_content},
      {"publicKeyPath", path_text(public_path)},
      {"size", name.find("ed25519") != std::string_view::npos ? "256 bits" : "4096 bits"},
      {"type", name},
  };
}

// A refusal is still a successful Result; the page reads success false from the object.
json refused(std::string error) { return json{{"error", std::move(error)}, {"success", false}}; }

std::string now_rfc3339() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return rfc3339_utc(now);
}

}  // namespace

json check_ssh_installation() {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  // Only a failure to run ssh marks it as not installed; ssh -V prints its version on standard
  // error, which is why version comes from run->err.
  auto run = run_program("ssh", {"-V"});
  if (!run) return json{{"error", "SSH not found in PATH"}, {"installed", false}, {"platform", kPlatform}};
  const auto found = find_on_path("ssh");
  return json{
      {"installed", true},
      {"path", found ? path_text(*found) : std::string("Unknown path")},
      {"platform", kPlatform},
      {"version", std::string(trim_unicode_space(utf8::lossy(run->err)))},
  };
}

Result<json> check_ssh_keys() {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  const auto home = home_dir();
  if (!home) return fail(std::string(kNoHome));
  const std::string dir = join_path(*home, ".ssh");
  json keys = json::array();
  // A missing ~/.ssh yields an empty list with hasKeys false rather than an error; only the three
  // fixed names are looked for, in kKeyNames order.
  if (path_exists(dir)) {
    for (auto name : kKeyNames) {
      const std::string private_path = join_path(dir, name);
      if (path_exists(private_path)) keys.push_back(key_entry(dir, name, private_path));
    }
  }
  const bool has_keys = !keys.empty();
  return json{{"hasKeys", has_keys}, {"keys", std::move(keys)}, {"sshDir", path_text(dir)}};
}

Result<json> generate_ssh_key(const std::string& key_type, const std::optional<std::string>& email) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  // The type becomes part of the file name: a '/' would place the key
  // outside ~/.ssh, and a NUL would cut the argument short.
  if (key_type.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return refused(fmt::format("Invalid key type {}: it must not contain '/' or NUL", quoted_literal(key_type)));

  // The comment ends the public key's line: a line break would add a line
  // of the page's choosing to a file that gets installed as authorized, and
  // a NUL would cut the argument short. Anything else ssh-keygen writes as is.
  if (email && email->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return refused(fmt::format("Invalid email {}: it must not contain control characters", quoted_literal(*email)));

  // Input checks come before the home lookup, so bad input is refused without touching the file
  // system.
  const auto home = home_dir();
  if (!home) return fail(std::string(kNoHome));
  const std::string dir = join_path(*home, ".ssh");
  if (!path_exists(dir)) {
    if (auto made = create_dir_all(dir, 0777); !made) return fail(made.error());
  }

  const std::string file_name = "id_" + key_type;
  const std::string key_path = join_path(dir, file_name);
  // An existing key is refused here, so ssh-keygen is never asked to overwrite one.
  if (path_exists(key_path)) return refused(fmt::format("Key already exists at {}", quoted_literal(key_path)));

  std::vector<std::string> args = {"-t", key_type};
  // Only rsa gets an explicit 4096-bit size; other types take ssh-keygen's default.
  if (key_type == "rsa") args.insert(args.end(), {"-b", "4096"});
  // -N "" sets an empty passphrase; with no email the fixed default comment is used. Each value is
  // its own argument, so no shell parsing applies.
  args.insert(args.end(), {"-C", email ? *email : std::string(kDefaultComment), "-f", key_path, "-N", ""});
  auto run = run_program("ssh-keygen", args);
  // Failing to start ssh-keygen is a failed Result; ssh-keygen exiting with an error is a refusal
  // carrying its standard error text.
  if (!run) return fail(run.error());
  if (!run->success()) return refused(utf8::lossy(run->err));

  const std::string public_path = join_path(dir, file_name + ".pub");
  // An unreadable public key file gives an empty string, and the key is still reported as created.
  std::string public_key = read_text_file(public_path).value_or("");
  const std::string key_text = path_text(key_path);
  return json{
      {"created", now_rfc3339()},
      {"keyPath", key_text},
      {"path", key_text},
      {"privateKeyPath", key_text},
      {"publicKey", public_key},
      {"publicKeyContent", public_key},
      {"publicKeyPath", path_text(public_path)},
      {"size", key_type == "ed25519" ? "256 bits" : "4096 bits"},
      {"success", true},
      {"type", file_name},
  };
}

std::string default_link_opener() {
#ifdef __APPLE__
  return "/usr/bin/open";
#else
  return "xdg-open";
#endif
}

Status open_external_link(const std::string& url, const std::string& opener) {
  VANTOREL_ASSERT_NOT_ON_WORKER();
  // Only url is checked for NUL here; opener comes from the caller.
  if (auto whole = whole_value("url", url); !whole) return whole;
  // The url travels as one argument and the launcher's output is discarded; a non-zero exit
  // returns a failure that quotes both the opener and the url.
  auto run = run_program(opener, {url}, Output::discard);
  if (!run) return fail(run.error());
  if (!run->success())
    return fail(fmt::format("Launcher {} {} failed with {}", quoted_literal(opener), quoted_literal(url),
                            run->status_text()));
  return {};
}

}  // namespace vantorel::local_tools
