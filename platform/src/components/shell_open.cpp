#include "components/shell_open.hpp"

#include <fcntl.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>

#include "app/fatal.hpp"
#include "base/errors.hpp"
#include "base/unique_fd.hpp"
#include "components/call_args.hpp"

namespace vantorel::platform::components {

namespace {

// The programs "with" may name: browsers and the desktop's opener, each given
// the address as its only argument. Anything else could run a program of the
// page's choosing.
constexpr std::array<std::string_view, 4> kOpenWith = {"xdg-open", "firefox", "chromium", "google-chrome"};

constexpr std::string_view kClickScript = R"JS((function () {
  "use strict";
  function onClick(e) {
    var el = e.target;
    while (el && !(el.tagName && el.tagName.toLowerCase() === "a")) el = el.parentElement;
    if (!el) return;
    var href = el.href;
    if (!href || el.target !== "_blank") return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    if (window.vantorel) window.vantorel.invoke("plugin:shell|open", { path: href }).catch(function () {});
  }
  function attach() { document.body && document.body.addEventListener("click", onClick); }
  if (document.readyState === "interactive" || document.readyState === "complete") attach();
  else document.addEventListener("DOMContentLoaded", attach, { once: true });
})();
)JS";

// kOpenPattern as it was meant: `\w` is a Unicode word character (letters
// and other alphabetic characters, marks, decimal digits, connector
// punctuation and the two join controls) and `.` any character but a line
// feed. PCRE2 keeps its backtracking on the heap, so no address length can
// exhaust the stack, and this expression backtracks at most once.
constexpr std::string_view kWord = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])";

struct OpenExpression {
  pcre2_code* code = nullptr;
  OpenExpression() {
    const std::string w(kWord);
    const std::string pattern = "^((mailto:" + w + "+)|(tel:" + w + "+)|(https?://" + w + "+))[^\\n]+";
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(error, text, sizeof text);
      fatal(fmt::format("the shell-open expression does not compile: {}", reinterpret_cast<const char*>(text)));
    }
  }
};

const OpenExpression& open_expression() {
  static const OpenExpression e;
  return e;
}

}  // namespace

std::string open_refusal_text() {
  return fmt::format("Scoped command argument at position 0 was found, but failed regex validation {}", kOpenPattern);
}

bool openable_address(std::string_view address) {
  const pcre2_code* code = open_expression().code;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) return false;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(address.data()), address.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  // Anything but a match, a limit or error included, refuses the address.
  return rc >= 0;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child writes its exec error to the pipe; a successful exec closes its end.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error_text());
  unique_fd report_read(ends[0]);
  unique_fd report_write(ends[1]);
  const pid_t middle = ::fork();
  if (middle < 0) return fail(last_os_error_text());
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp(args[0], args.data());
    const int err = errno;
    (void)!::write(report_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  report_read.reset();
  if (n == static_cast<ssize_t>(sizeof err)) return fail(os_error_text(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the program could not be started");
  return {};
}

std::string ShellOpenComponent::init_script() const { return std::string(kClickScript); }

bool ShellOpenComponent::handle(const std::string& command, PageCall& call, const AppHandle&) {
  if (command != "open") return false;
  CallArgs args("open", call.args);
  auto path = args.string("path");
  if (!path) return call.responder.reject(path.error()), true;
  auto with = args.opt_string("with");
  if (!with) return call.responder.reject(with.error()), true;
  if (!openable_address(*path)) return call.responder.reject(open_refusal_text()), true;
  std::string program = opener_;
  if (*with) {
    const auto known = std::find(kOpenWith.begin(), kOpenWith.end(), **with);
    if (known == kOpenWith.end()) return call.responder.reject(fmt::format("unknown program {}", **with)), true;
    program = **with;
  }
  auto started = spawn_detached({program, *path});
  if (!started) return call.responder.reject(started.error()), true;
  call.responder.resolve(nullptr);
  return true;
}

}  // namespace vantorel::platform::components
