#pragma once
// The application context handed to the build step: the compiled
// configuration, package information, icons and the page's grants. Fields are
// added here as the window shell needs them; nothing reads them at run time
// but the window shell itself.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/component.hpp"

namespace vantorel::platform {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  double width = 800;
  double height = 600;
  std::string url;  // the page to load; empty for the development address
  bool create = true;
  bool resizable = true;
  bool fullscreen = false;
  bool visible = true;
  bool decorations = true;
};

// Page files compiled into the application: none here, the page comes from
// the development address.
struct EmbeddedAssets {
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::vector<std::string> csp_hashes;                             // for every page
  std::map<std::string, std::vector<std::string>> page_csp_hashes;  // per HTML page
};

struct PackageInfo {
  std::string name;
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string executable;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;            // "http://localhost:1420/"
  std::string frontend_dist;      // "../../ui/dist"
  std::string config_dir;         // where the configuration lived at build time
  std::vector<std::string> icon_paths;
  std::vector<WindowConfig> windows;
  PackageInfo package;
  std::vector<std::uint8_t> default_window_icon_rgba;  // 32 x 32 x 4 bytes
  std::uint32_t default_window_icon_width = 0, default_window_icon_height = 0;
  std::vector<std::uint8_t> app_icon;  // icon file bytes, decoded by the window shell
  // Origins whose pages are local content ("http://localhost:1420"). Only
  // local pages may call the system's own commands.
  std::vector<std::string> local_origins;
  GrantsPtr grants;  // none: no component command is allowed
  EmbeddedAssets assets;
};

}  // namespace vantorel::platform
