// "path": path arithmetic and the user's and the application's directories.
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/app.hpp"
#include "base/home.hpp"
#include "components/builtins.hpp"
#include "components/call_args.hpp"
#include "components/command_table.hpp"

namespace vantorel::platform::components {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* var, const std::string& fallback) {
  const char* v = std::getenv(var);
  // An unset, empty or relative value falls back; e.g. XDG_CONFIG_HOME=rel/dir is ignored in
  // favour of the fallback.
  return v && *v && fs::path(v).is_absolute() ? std::string(v) : fallback;
}

Result<std::string> home() {
  auto h = home_dir();
  // Every base directory, temp included, fails when no home directory is known.
  if (!h) return fail("unknown path");
  return *h;
}

Result<std::vector<std::string>> string_list(const CallArgs& args, const char* key) {
  const json& v = args.value(key);
  // A non-array and any non-string element get the same message under the argument's name.
  if (!v.is_array()) return fail(args.error(key, "invalid type: expected a list of strings").error());
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(args.error(key, "invalid type: expected a list of strings").error());
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string text(const fs::path& p) { return p.string(); }

using Handler = Result<json> (*)(const CallArgs& args, const AppHandle& app);
using OnPath = Result<json> (*)(const fs::path& p, const CallArgs& args);

Result<json> joined(const CallArgs& args, bool absolute) {
  auto parts = string_list(args, "paths");
  if (!parts) return fail(parts.error());
  fs::path p;
  // operator/= replaces the path when a part is absolute, so ["a", "/b", "c"] gives "/b/c"; an
  // empty list gives "".
  for (const auto& s : *parts) p /= s;
  // resolve anchors the result at the current directory and removes "." and ".." lexically,
  // without reading the disk.
  if (absolute) p = fs::absolute(p).lexically_normal();
  return json(text(p));
}

Result<json> join(const CallArgs& args, const AppHandle&) { return joined(args, false); }
Result<json> resolve(const CallArgs& args, const AppHandle&) { return joined(args, true); }

Result<json> resolve_directory(const CallArgs& args, const AppHandle& app) {
  auto dir = args.string("directory");
  if (!dir) return fail(dir.error());
  auto sub = args.opt_string("path");
  if (!sub) return fail(sub.error());
  auto base = base_directory(*dir, app.context().identifier);
  if (!base) return fail(base.error());
  fs::path p = *base;
  // An absent or empty sub-path returns the base itself; e.g. appData with "a/../b" gives the app
  // data directory plus "/b".
  if (*sub && !(*sub)->empty()) p = (p / **sub).lexically_normal();
  return json(text(p));
}

// The commands on one "path" argument, read before anything else.
template <OnPath Fn>
Result<json> on_path(const CallArgs& args, const AppHandle&) {
  auto path = args.string("path");
  if (!path) return fail(path.error());
  return Fn(fs::path(*path), args);
}

Result<json> is_absolute(const fs::path& p, const CallArgs&) { return json(p.is_absolute()); }

Result<json> normalize(const fs::path& p, const CallArgs&) {
  // An empty path gives "."; otherwise e.g. "a/./b/../c" gives "a/c".
  return json(p.empty() ? std::string(".") : text(p.lexically_normal()));
}

Result<json> dirname(const fs::path& p, const CallArgs&) {
  // A trailing separator is dropped first, so "/a/b/" is treated like "/a/b".
  fs::path trimmed = p.has_filename() ? p : p.parent_path();
  // A bare name has no parent and the root is its own parent, so both fail; "/a/b" gives "/a",
  // "/a" gives "/".
  if (!trimmed.has_parent_path() || trimmed.parent_path() == trimmed) return fail("Path does not have a parent");
  return json(text(trimmed.parent_path()));
}

// The last name of the path, a trailing separator aside.
fs::path last_name(const fs::path& p) { return p.has_filename() ? p.filename() : p.parent_path().filename(); }

Result<json> extname(const fs::path& p, const CallArgs&) {
  const fs::path name = last_name(p);
  // A name with no dot, a name ending in a dot such as "a.", and a dot-file such as ".bashrc" all
  // have no usable extension.
  if (!name.has_extension() || name.extension() == ".") return fail("Path does not have an extension");
  // The leading dot is cut, so "x.tar.gz" gives "gz".
  return json(name.extension().string().substr(1));
}

Result<json> basename(const fs::path& p, const CallArgs& args) {
  const fs::path name = last_name(p);
  // The root "/" has no last name and fails here.
  if (name.empty()) return fail("Path does not have a basename");
  std::string base = name.string();
  auto ext = args.opt_string("ext");
  if (!ext) return fail(ext.error());
  // The suffix is cut only when shorter than the name: "a.txt" with ".txt" gives "a", while ".txt"
  // with ".txt" stays whole.
  if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext))
    base.resize(base.size() - (*ext)->size());
  return json(base);
}

const CommandTable<Handler>& commands() {
  // Built once; the single-path commands go through on_path, so their path argument is checked
  // before anything else.
  static const CommandTable<Handler> t = {
      {"join", join},
      {"resolve", resolve},
      {"resolve_directory", resolve_directory},
      {"basename", on_path<basename>},
      {"dirname", on_path<dirname>},
      {"extname", on_path<extname>},
      {"is_absolute", on_path<is_absolute>},
      {"normalize", on_path<normalize>},
  };
  return t;
}

class PathComponent final : public Component {
 public:
  std::string name() const override { return "path"; }

  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    return commands().answer(command, call.responder, CallArgs(command, call.args), app);
  }
};

}  // namespace

Result<std::string> base_directory(std::string_view kind, std::string_view identifier) {
  auto h = home();
  if (!h) return fail(h.error());
  // Each XDG variable is read on every call, so a change to the environment shows up in the next
  // answer.
  const std::string config = env_or("XDG_CONFIG_HOME", *h + "/.config");
  const std::string data = env_or("XDG_DATA_HOME", *h + "/.local/share");
  const std::string cache = env_or("XDG_CACHE_HOME", *h + "/.cache");
  const std::string id(identifier);
  // localData and appLocalData share the data directory; app kinds append the identifier, e.g.
  // ~/.config and "x.y" give ~/.config/x.y, and appLog adds /logs under the app data directory.
  const std::map<std::string_view, std::string> dirs = {
      {"home", *h},
      {"config", config},
      {"data", data},
      {"localData", data},
      {"cache", cache},
      {"temp", env_or("TMPDIR", "/tmp")},
      {"appConfig", config + "/" + id},
      {"appData", data + "/" + id},
      {"appLocalData", data + "/" + id},
      {"appCache", cache + "/" + id},
      {"appLog", data + "/" + id + "/logs"},
  };
  auto it = dirs.find(kind);
  // Lookup is exact and case-sensitive, so "AppData" is unknown.
  if (it == dirs.end()) return fail(fmt::format("unknown directory {}", kind));
  return it->second;
}

ComponentPtr make_path_component() { return std::make_unique<PathComponent>(); }

}  // namespace vantorel::platform::components
