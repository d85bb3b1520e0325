#pragma once
// The application context handed to the build step: the compiled
// configuration, package information, icons and the page's grants. Fields are
// added here as the window shell needs them; nothing reads them at run time
// but the window shell itself.
#include <cstdint>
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

struct PackageInfo {
  std::string name;
  std::uint32_t major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;  // "http://localhost:1420/"
  std::vector<WindowConfig> windows;
  PackageInfo package;
  std::vector<std::uint8_t> default_window_icon_rgba;  // 32 x 32 x 4 bytes
  std::uint32_t default_window_icon_width = 0, default_window_icon_height = 0;
  std::vector<std::uint8_t> app_icon;  // icon file bytes, decoded by the window shell
  // Origins whose pages are local content ("http://localhost:1420"). Only
  // local pages may call the system's own commands.
  std::vector<std::string> local_origins;
  GrantsPtr grants;  // none: no component command is allowed
};

}  // namespace vantorel::platform
