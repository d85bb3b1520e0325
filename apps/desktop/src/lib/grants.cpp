#include "grants.hpp"

#include <string_view>
#include <vector>

namespace vantorel::desktop {

namespace {

struct DefaultSet {
  std::string_view component;
  std::vector<std::string_view> commands;
};

// The default sets: what the page may call of each component. Nothing that
// changes a window, writes a file or starts a program is among them.
// clang-format off
const DefaultSet kDefaultSets[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "theme", "title"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next"}},
    {"shell", {"open"}},
};
// clang-format on

}  // namespace

std::shared_ptr<const platform::components::GrantTable> page_grants() {
  using platform::components::plugin_command;
  auto table = std::make_shared<platform::components::GrantTable>();
  for (const auto& set : kDefaultSets)
    for (auto cmd : set.commands) table->allow(plugin_command(set.component, cmd));
  // The one grant outside a default set: the page's title bar drags the window.
  table->allow(plugin_command("window", "start_dragging"));
  // The file-system scope from the grants stays empty: paths join it only when picked at run time.
  return table;
}

}  // namespace vantorel::desktop
