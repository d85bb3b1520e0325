// "window" and "webview": the granted queries, answered from the real GTK
// window and its web view, plus dragging and the maximize toggle.
#include <fmt/core.h>

#include <functional>
#include <map>

#include "app/app.hpp"
#include "components/call_args.hpp"
#include "gtk/components/builtins.hpp"
#include "gtk/components/drops.hpp"
#include "gtk/components/windows.hpp"
#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk::components {

namespace {

using platform::components::CallArgs;

json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
json point_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// Monitor geometry in physical pixels, as the page sees its own sizes.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {
      {"name", model ? json(model) : json(nullptr)},
      {"position", point_json(g.x * s, g.y * s)},
      {"size", size_json(g.width * s, g.height * s)},
      {"scaleFactor", static_cast<double>(s)},
      {"workArea", {{"position", point_json(wa.x * s, wa.y * s)}, {"size", size_json(wa.width * s, wa.height * s)}}}};
}

GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState{};
}

int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// The window with its frame, in physical pixels; empty before it is shown.
GdkRectangle scaled_frame(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkRectangle r{};
  if (gw) gdk_window_get_frame_extents(gw, &r);
  const int s = scale_of(w);
  return {r.x * s, r.y * s, r.width * s, r.height * s};
}

bool pointer_position(int& x, int& y) {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

std::string theme_of(GtkWindow* w) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
  gboolean dark = FALSE;
  gchar* raw_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &raw_name, nullptr);
  const GTextPtr name(raw_name);
  const bool named_dark = name && g_str_has_suffix(name.get(), "-dark");
  return dark || named_dark ? "dark" : "light";
}

using Query = std::function<Result<json>(const PageWindowRef&, const CallArgs&)>;

// clang-format off
const std::map<std::string, Query, std::less<>>& window_queries() {
  static const std::map<std::string, Query, std::less<>> q = {
      {"title", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         const char* t = gtk_window_get_title(w.window);
         return json(t ? t : "");
       }},
      {"scale_factor", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<double>(scale_of(w.window)));
       }},
      {"inner_size", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         int width = 0, height = 0;
         gtk_window_get_size(w.window, &width, &height);
         const int s = scale_of(w.window);
         return size_json(width * s, height * s);
       }},
      {"outer_size", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         const GdkRectangle r = scaled_frame(w.window);
         return size_json(r.width, r.height);
       }},
      {"inner_position", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
         int x = 0, y = 0;
         if (gw) gdk_window_get_origin(gw, &x, &y);
         const int s = scale_of(w.window);
         return point_json(x * s, y * s);
       }},
      {"outer_position", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         const GdkRectangle r = scaled_frame(w.window);
         return point_json(r.x, r.y);
       }},
      {"is_maximized", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<bool>(gtk_window_is_maximized(w.window)));
       }},
      {"is_minimized", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json((state_of(w.window) & GDK_WINDOW_STATE_ICONIFIED) != 0);
       }},
      {"is_fullscreen", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json((state_of(w.window) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
       }},
      {"is_always_on_top", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json((state_of(w.window) & GDK_WINDOW_STATE_ABOVE) != 0);
       }},
      {"is_focused", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<bool>(gtk_window_is_active(w.window)));
       }},
      {"is_decorated", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<bool>(gtk_window_get_decorated(w.window)));
       }},
      {"is_resizable", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<bool>(gtk_window_get_resizable(w.window)));
       }},
      {"is_maximizable", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<bool>(gtk_window_get_resizable(w.window)));
       }},
      {"is_minimizable", [](const PageWindowRef&, const CallArgs&) -> Result<json> { return json(true); }},
      {"is_closable", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<bool>(gtk_window_get_deletable(w.window)));
       }},
      {"is_visible", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(w.window))));
       }},
      {"is_enabled", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         return json(static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(w.window))));
       }},
      {"theme", [](const PageWindowRef& w, const CallArgs&) -> Result<json> { return json(theme_of(w.window)); }},
      {"current_monitor", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
         GdkDisplay* d = gdk_display_get_default();
         return monitor_json(gw && d ? gdk_display_get_monitor_at_window(d, gw) : nullptr);
       }},
      {"internal_toggle_maximize", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         if (!gtk_window_get_resizable(w.window)) return json(nullptr);
         if (gtk_window_is_maximized(w.window))
           gtk_window_unmaximize(w.window);
         else
           gtk_window_maximize(w.window);
         return json(nullptr);
       }},
      {"start_dragging", [](const PageWindowRef& w, const CallArgs&) -> Result<json> {
         int x = 0, y = 0;
         if (!pointer_position(x, y)) return fail("no pointer to drag the window with");
         gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
         return json(nullptr);
       }},
  };
  return q;
}
// clang-format on

// Queries about the display rather than one window.
Result<json> display_query(const std::string& command, const CallArgs& args, bool& known) {
  known = true;
  GdkDisplay* d = gdk_display_get_default();
  if (command == "available_monitors") {
    json out = json::array();
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i)
      out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return out;
  }
  if (command == "primary_monitor") {
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return monitor_json(m);
  }
  if (command == "monitor_from_point") {
    auto x = args.number("x");
    if (!x) return fail(x.error());
    auto y = args.number("y");
    if (!y) return fail(y.error());
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      const int s = gdk_monitor_get_scale_factor(m);
      if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s)
        return monitor_json(m);
    }
    return json(nullptr);
  }
  if (command == "cursor_position") {
    int x = 0, y = 0;
    if (!pointer_position(x, y)) return fail("no pointer");
    return point_json(x, y);
  }
  if (command == "get_all_windows") {
    json out = json::array();
    for (const auto& w : page_windows()) out.push_back(w.label);
    return out;
  }
  known = false;
  return json(nullptr);
}

// The window a call is about: "label" when given, else the calling window.
Result<PageWindowRef> target_window(const CallArgs& args, const PageCall& call) {
  auto label = args.opt_string("label");
  if (!label) return fail(label.error());
  const std::string want = label->value_or(call.window_label);
  auto w = page_window(want);
  if (!w.window) return fail(fmt::format("window not found: {}", want));
  return w;
}

class WindowComponent final : public Component {
 public:
  std::string name() const override { return "window"; }
  Status setup(const AppHandle& app) override {
    watch_drops(app);
    return {};
  }
  bool handle(const std::string& command, PageCall& call, const AppHandle&) override {
    CallArgs args(command, call.args);
    bool known = false;
    auto display = display_query(command, args, known);
    if (known) return call.responder.answer(std::move(display)), true;
    auto it = window_queries().find(command);
    if (it == window_queries().end()) return false;
    auto w = target_window(args, call);
    if (!w) return call.responder.reject(w.error()), true;
    call.responder.answer(it->second(*w, args));
    return true;
  }
};

class WebviewComponent final : public Component {
 public:
  std::string name() const override { return "webview"; }
  bool handle(const std::string& command, PageCall& call, const AppHandle&) override {
    if (command == "get_all_webviews") {
      json out = json::array();
      for (const auto& w : page_windows()) out.push_back({{"label", w.label}, {"windowLabel", w.label}});
      return call.responder.resolve(out), true;
    }
    if (command != "internal_toggle_devtools" && command != "webview_position" && command != "webview_size")
      return false;
    CallArgs args(command, call.args);
    auto w = target_window(args, call);
    if (!w) return call.responder.reject(w.error()), true;
    // The web view offers no developer tools: the toggle has nothing to show.
    if (command == "internal_toggle_devtools") return call.responder.resolve(nullptr), true;
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
    if (command == "webview_size") return call.responder.resolve(size_json(a.width * s, a.height * s)), true;
    return call.responder.resolve(point_json(a.x * s, a.y * s)), true;
  }
};

}  // namespace

ComponentPtr make_window_component() { return std::make_unique<WindowComponent>(); }
ComponentPtr make_webview_component() { return std::make_unique<WebviewComponent>(); }

}  // namespace vantorel::platform::gtk::components
