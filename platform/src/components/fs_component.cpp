#include "components/fs_component.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "base/errors.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "components/call_args.hpp"
#include "components/resources.hpp"

namespace vantorel::platform::components {

namespace fs = std::filesystem;

std::string forbidden_path_text(std::string_view path) { return fmt::format("forbidden path: {}", path); }

namespace {
struct FsScopeState {
  std::shared_ptr<FsScope> scope = std::make_shared<FsScope>();
};
}  // namespace

std::shared_ptr<FsScope> fs_scope(const AppHandle& app) {
  auto s = app.state<FsScopeState>();
  return s ? s->scope : nullptr;
}

Status FsComponent::setup(const AppHandle& app) {
  app.manage(FsScopeState{});
  resource_table(app);
  return {};
}

namespace {

// Reads a text file line by line for read_text_file_lines_next.
struct LineReader {
  std::mutex m;
  std::ifstream in;
  bool done = false;
};

std::string errno_text(const std::error_code& ec) { return os_error_text(ec.value()); }

Result<std::string> read_all(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return fail(last_os_error_text());
  std::string data;
  char buf[65536];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  const bool bad = std::ferror(f);
  const int err = errno;
  std::fclose(f);
  if (bad) return fail(os_error_text(err));
  return data;
}

using Body = std::function<Result<json>(const fs::path& resolved, const CallArgs& args, const AppHandle& app)>;

Result<json> do_exists(const fs::path& p, const CallArgs&, const AppHandle&) {
  std::error_code ec;
  const bool e = fs::exists(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(errno_text(ec));
  return json(e);
}

Result<json> do_mkdir(const fs::path& p, const CallArgs& args, const AppHandle&) {
  auto opts = args.object("options");
  if (!opts) return fail(opts.error());
  auto recursive = opts->flag("recursive", false);
  if (!recursive) return fail(recursive.error());
  std::error_code ec;
  if (*recursive) {
    fs::create_directories(p, ec);
  } else if (!fs::create_directory(p, ec) && !ec) {
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (ec) return fail(errno_text(ec));
  return json(nullptr);
}

Result<json> do_read_dir(const fs::path& p, const CallArgs&, const AppHandle&) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return fail(errno_text(ec));
  json out = json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code e2;
    const bool link = entry.is_symlink(e2);
    out.push_back({{"name", utf8::lossy(entry.path().filename().string())},
                   {"isDirectory", entry.is_directory(e2)},
                   {"isFile", entry.is_regular_file(e2)},
                   {"isSymlink", link}});
  }
  if (ec) return fail(errno_text(ec));
  return out;
}

Result<json> do_read_file(const fs::path& p, const CallArgs&, const AppHandle&) {
  auto data = read_all(p);
  if (!data) return fail(data.error());
  json bytes = json::array();
  bytes.get_ref<json::array_t&>().reserve(data->size());
  for (unsigned char c : *data) bytes.push_back(c);
  return bytes;
}

Result<json> do_read_text_file(const fs::path& p, const CallArgs&, const AppHandle&) {
  auto data = read_all(p);
  if (!data) return fail(data.error());
  if (!utf8::is_valid(*data)) return fail("stream did not contain valid UTF-8");
  return json(std::move(*data));
}

Result<json> do_read_lines(const fs::path& p, const CallArgs&, const AppHandle& app) {
  auto reader = std::make_shared<LineReader>();
  reader->in.open(p, std::ios::binary);
  if (!reader->in) return fail(last_os_error_text());
  return json(resource_table(app)->add(reader));
}

// The commands on a path; each runs on the blocking pool, off the thread that delivers calls.
const std::map<std::string, Body, std::less<>>& path_commands() {
  static const std::map<std::string, Body, std::less<>> table = {
      {"exists", do_exists},     {"mkdir", do_mkdir},
      {"read_dir", do_read_dir}, {"read_file", do_read_file},
      {"read_text_file", do_read_text_file}, {"read_text_file_lines", do_read_lines},
  };
  return table;
}

Result<json> next_line(const CallArgs& args, const AppHandle& app) {
  auto rid = args.rid("rid");
  if (!rid) return fail(rid.error());
  auto table = resource_table(app);
  auto reader = table->get<LineReader>(*rid);
  if (!reader) return fail(fmt::format("resource id {} is invalid", *rid));
  std::lock_guard lk(reader->m);
  std::string line;
  if (reader->done || !std::getline(reader->in, line)) {
    const bool failed = reader->in.bad();
    reader->done = true;
    table->close(*rid);
    if (failed) return fail("failed to read the file");
    return json{{"done", true}, {"line", nullptr}};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8::is_valid(line)) return fail("stream did not contain valid UTF-8");
  return json{{"done", false}, {"line", std::move(line)}};
}

}  // namespace

bool FsComponent::handle(const std::string& command, PageCall& call, const AppHandle& app) {
  if (command == "read_text_file_lines_next") {
    Responder r = call.responder;
    detach_blocking([r, args = std::move(call.args), app] { r.answer(next_line(CallArgs("read_text_file_lines_next", args), app)); });
    return true;
  }
  auto it = path_commands().find(command);
  if (it == path_commands().end()) return false;
  Responder r = call.responder;
  CallArgs args(it->first, call.args);
  auto path = args.string("path");
  if (!path) {
    r.reject(path.error());
    return true;
  }
  auto scope = fs_scope(app);
  const fs::path resolved = FsScope::resolve(*path);
  // Checked and used in the same resolved form, so what runs is what was allowed.
  if (!scope || resolved.empty() || !scope->is_allowed(resolved)) {
    r.reject(forbidden_path_text(*path));
    return true;
  }
  detach_blocking([r, body = it->second, name = it->first, resolved, args = std::move(call.args), app] {
    r.answer(body(resolved, CallArgs(name, args), app));
  });
  return true;
}

}  // namespace vantorel::platform::components
