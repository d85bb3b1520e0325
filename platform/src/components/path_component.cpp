// "path": path arithmetic and the user's and the application's directories.
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "app/app.hpp"
#include "base/home.hpp"
#include "components/builtins.hpp"
#include "components/call_args.hpp"

namespace vantorel::platform::components {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* var, const std::string& fallback) {
  const char* v = std::getenv(var);
  return v && *v && fs::path(v).is_absolute() ? std::string(v) : fallback;
}

Result<std::string> home() {
  auto h = home_dir();
  if (!h) return fail("unknown path");
  return *h;
}

Result<std::vector<std::string>> string_list(const CallArgs& args, const char* key) {
  const json& v = args.value(key);
  if (!v.is_array()) return fail(args.error(key, "invalid type: expected a list of strings").error());
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(args.error(key, "invalid type: expected a list of strings").error());
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string text(const fs::path& p) { return p.string(); }

class PathComponent final : public Component {
 public:
  std::string name() const override { return "path"; }

  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    const Responder& r = call.responder;
    CallArgs args(command, call.args);
    if (command == "join" || command == "resolve") {
      auto parts = string_list(args, "paths");
      if (!parts) return r.reject(parts.error()), true;
      fs::path p;
      for (const auto& s : *parts) p /= s;
      if (command == "resolve") p = fs::absolute(p).lexically_normal();
      return r.resolve(text(p)), true;
    }
    if (command == "resolve_directory") {
      auto dir = args.string("directory");
      if (!dir) return r.reject(dir.error()), true;
      auto sub = args.opt_string("path");
      if (!sub) return r.reject(sub.error()), true;
      auto base = base_directory(*dir, app.context().identifier);
      if (!base) return r.reject(base.error()), true;
      fs::path p = *base;
      if (*sub && !(*sub)->empty()) p = (p / **sub).lexically_normal();
      return r.resolve(text(p)), true;
    }
    static const std::set<std::string_view> kOnPath = {"basename", "dirname", "extname", "is_absolute", "normalize"};
    if (!kOnPath.contains(command)) return false;
    auto path = args.string("path");
    if (!path) return r.reject(path.error()), true;
    const fs::path p(*path);
    if (command == "is_absolute") return r.resolve(p.is_absolute()), true;
    if (command == "normalize") return r.resolve(p.empty() ? std::string(".") : text(p.lexically_normal())), true;
    if (command == "dirname") {
      fs::path trimmed = p.has_filename() ? p : p.parent_path();
      if (!trimmed.has_parent_path() || trimmed.parent_path() == trimmed)
        return r.reject("Path does not have a parent"), true;
      return r.resolve(text(trimmed.parent_path())), true;
    }
    fs::path name = p.has_filename() ? p.filename() : p.parent_path().filename();
    if (command == "extname") {
      if (!name.has_extension() || name.extension() == ".") return r.reject("Path does not have an extension"), true;
      return r.resolve(name.extension().string().substr(1)), true;
    }
    // basename
    if (name.empty()) return r.reject("Path does not have a basename"), true;
    std::string base = name.string();
    auto ext = args.opt_string("ext");
    if (!ext) return r.reject(ext.error()), true;
    if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext))
      base.resize(base.size() - (*ext)->size());
    return r.resolve(base), true;
  }
};

}  // namespace

Result<std::string> base_directory(std::string_view kind, std::string_view identifier) {
  auto h = home();
  if (!h) return fail(h.error());
  const std::string config = env_or("XDG_CONFIG_HOME", *h + "/.config");
  const std::string data = env_or("XDG_DATA_HOME", *h + "/.local/share");
  const std::string cache = env_or("XDG_CACHE_HOME", *h + "/.cache");
  const std::string id(identifier);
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
  if (it == dirs.end()) return fail(fmt::format("unknown directory {}", kind));
  return it->second;
}

ComponentPtr make_path_component() { return std::make_unique<PathComponent>(); }

}  // namespace vantorel::platform::components
