// The bridge without a window: one page call per line on standard input,
// {"id", "cmd", "args"} (optionally "window" and "origin"); one JSON line per
// answer ({"id", "ok"} or {"id", "err"}) and per event ({"event", "payload"})
// on standard output. Diagnostic lines go to standard error. An id is a
// number or text of at most 128 bytes (a line without one is answered under
// null); a line with any other id is dropped with a diagnostic line.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/page_message.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "headless_app.hpp"
#include "sessions/shell_threads.hpp"

namespace {

using vantorel::json;

class Output {
 public:
  void line(const json& j) {
    std::string text = vantorel::dump_json(j);
    text.push_back('\n');
    std::lock_guard lk(m_);
    write(text);
    std::fflush(stdout);
  }
  // {"id", "ok"} around a value already written as text, as line() would
  // write it, without a copy of the text.
  void answer_line(const json& id, const vantorel::JsonText& value) {
    const std::string head = "{\"id\":" + vantorel::dump_json(id) + ",\"ok\":";
    std::lock_guard lk(m_);
    write(head);
    for (const auto& piece : value.pieces()) write(piece);
    write("}\n");
    std::fflush(stdout);
  }

 private:
  static void write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

  std::mutex m_;
};

class Pending {
 public:
  void add() {
    std::lock_guard lk(m_);
    ++n_;
  }
  void done() {
    std::lock_guard lk(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long n_ = 0;
};

json answer_line(const json& id, const vantorel::Result<json>& r) {
  json out = {{"id", id}};
  if (r)
    out["ok"] = *r;
  else
    out["err"] = r.error();
  return out;
}

std::string text_member(const json& req, const char* key, std::string fallback) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

int main() {
  vantorel::return_freed_memory_promptly();
  vantorel::set_log_fd(STDERR_FILENO);
  // Never destroyed: command tasks may still answer while the process exits.
  static auto* out = new Output();
  static auto* pending = new Pending();
  auto* app = new vantorel::desktop::HeadlessApp();
  app->backend().listen([](const std::string& event, const json& payload) {
    out->line(json{{"event", event}, {"payload", payload}});
  });

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    json req = vantorel::platform::parse_page_json(text);
    if (req.is_discarded() || !req.is_object()) {
      out->line(answer_line(nullptr, vantorel::fail("invalid request: not a JSON object")));
      continue;
    }
    json id = req.contains("id") ? std::move(req["id"]) : json();
    // A line without an id is answered under null; an id that cannot be sent
    // back as it came (nested, overlong, not UTF-8) drops the call.
    if (!id.is_null()) {
      if (auto why = vantorel::platform::invalid_call_id(id)) {
        vantorel::log_line(std::string(vantorel::kBackendTag) + "page call dropped: " + *why);
        continue;
      }
    }
    auto cmd = req.find("cmd");
    if (cmd == req.end() || !cmd->is_string()) {
      out->line(answer_line(id, vantorel::fail("invalid request: \"cmd\" must be a string")));
      continue;
    }
    if (!vantorel::utf8::is_valid(cmd->get_ref<const std::string&>())) {
      out->line(answer_line(id, vantorel::fail("invalid request: the command name is not valid UTF-8")));
      continue;
    }
    std::string name = cmd->get<std::string>();
    json args = req.contains("args") ? std::move(req["args"]) : json::object();
    pending->add();
    vantorel::platform::Responder responder(
        [id](vantorel::Result<json> r) {
          out->line(answer_line(id, r));
          pending->done();
        },
        [id](vantorel::JsonText text) {
          out->answer_line(id, text);
          pending->done();
        });
    app->backend().invoke(std::move(name), std::move(args), std::move(responder), text_member(req, "window", "main"),
                          text_member(req, "origin", std::string(vantorel::platform::kHeadlessOrigin)));
  }
  // End of input: every call still gets its answer before the harness exits.
  pending->wait_all();
  std::fflush(stdout);
#ifdef VANTOREL_HARNESS_NORMAL_EXIT
  // Sanitized builds end normally, so LeakSanitizer sees what is left. A
  // shell still letting its connection go would meet OpenSSL already torn
  // down by exit; its release is bounded, so wait for it (5 s at most).
  for (int i = 0; i < 500 && vantorel::sessions::running_shell_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  delete app;
  return 0;
#else
  std::_Exit(0);
#endif
}
