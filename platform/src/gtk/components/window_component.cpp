// "window" and "webview": the granted queries, answered from the real GTK
// window and its web view, plus dragging and the maximize toggle.
#include <fmt/core.h>

#include "app/app.hpp"
#include "components/call_args.hpp"
#include "components/command_table.hpp"
#include "gtk/components/builtins.hpp"
#include "gtk/components/drops.hpp"
#include "gtk/components/windows.hpp"
#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk::components {

namespace {

using platform::components::CallArgs;
using platform::components::CommandTable;

// Both helpers build the JSON shapes that every size and position answer uses: {"width","height"}
// and {"x","y"}.
json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
json point_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// Monitor geometry in physical pixels, as the page sees its own sizes.
json monitor_json(GdkMonitor* m) {
  // A missing monitor answers JSON null instead of failing, so current_monitor and primary_monitor
  // return null when GDK finds none.
  if (!m) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  // Geometry and work area come from GDK in logical pixels and are multiplied by the monitor's
  // integer scale: a 1920x1080 monitor at scale 2 reports 3840x2160.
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
  // An unrealized widget has no GdkWindow, and the empty state has no bits set, so the minimized,
  // fullscreen and always-on-top checks all read false.
  return gw ? gdk_window_get_state(gw) : GdkWindowState{};
}

int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// The window with its frame, in physical pixels; empty before it is shown.
GdkRectangle scaled_frame(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkRectangle r{};
  if (gw) gdk_window_get_frame_extents(gw, &r);
  // Every field is multiplied by the window's scale: a frame at (100,50) of 800x600 at scale 2
  // becomes (200,100) of 1600x1200.
  const int s = scale_of(w);
  return {r.x * s, r.y * s, r.width * s, r.height * s};
}

// Follows default display, then default seat, then pointer, stopping at the first missing link; on
// false, x and y keep the values the caller passed in.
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
  // Both settings are read in one call; the theme name comes back as a new copy, which GTextPtr
  // frees.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &raw_name, nullptr);
  const GTextPtr name(raw_name);
  // A theme name ending in "-dark", such as "Mytheme-dark", counts as dark even when the
  // prefer-dark setting is off.
  const bool named_dark = name && g_str_has_suffix(name.get(), "-dark");
  return dark || named_dark ? "dark" : "light";
}

// The window a call is about: "label" when given, else the calling window.
Result<PageWindowRef> target_window(const CallArgs& args, const PageCall& call) {
  // An error from reading "label" fails the call; an absent label leaves the optional empty, so
  // the calling window's own label is used.
  auto label = args.opt_string("label");
  if (!label) return fail(label.error());
  const std::string want = label->value_or(call.window_label);
  auto w = page_window(want);
  // page_window signals no match with a null window, which becomes a failure naming the label that
  // was looked up.
  if (!w.window) return fail(fmt::format("window not found: {}", want));
  return w;
}

using Handler = Result<json> (*)(const CallArgs& args, const PageCall& call);
using Query = Result<json> (*)(const PageWindowRef& w);

// A query about one window, found before anything else is read.
template <Query Fn>
Result<json> on_window(const CallArgs& args, const PageCall& call) {
  // Each Query therefore gets a ref whose window is non-null and never sees the arguments; an
  // unknown window fails before Fn runs.
  auto w = target_window(args, call);
  if (!w) return fail(w.error());
  return Fn(*w);
}

namespace window {

Result<json> title(const PageWindowRef& w) {
  const char* t = gtk_window_get_title(w.window);
  // A window with no title answers an empty string, not null.
  return json(t ? t : "");
}
Result<json> scale_factor(const PageWindowRef& w) { return json(static_cast<double>(scale_of(w.window))); }
Result<json> inner_size(const PageWindowRef& w) {
  int width = 0, height = 0;
  // gtk_window_get_size gives the client area without the frame, in logical pixels; scaling it
  // keeps it comparable with outer_size.
  gtk_window_get_size(w.window, &width, &height);
  const int s = scale_of(w.window);
  return size_json(width * s, height * s);
}
Result<json> outer_size(const PageWindowRef& w) {
  const GdkRectangle r = scaled_frame(w.window);
  return size_json(r.width, r.height);
}
Result<json> inner_position(const PageWindowRef& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  int x = 0, y = 0;
  // Without a GdkWindow the origin stays at 0,0; otherwise it is the client area's top-left in
  // root-window coordinates.
  if (gw) gdk_window_get_origin(gw, &x, &y);
  const int s = scale_of(w.window);
  return point_json(x * s, y * s);
}
Result<json> outer_position(const PageWindowRef& w) {
  const GdkRectangle r = scaled_frame(w.window);
  return point_json(r.x, r.y);
}
Result<json> is_maximized(const PageWindowRef& w) {
  // The gboolean is cast so the JSON holds true or false rather than an integer.
  return json(static_cast<bool>(gtk_window_is_maximized(w.window)));
}
Result<json> is_minimized(const PageWindowRef& w) {
  return json((state_of(w.window) & GDK_WINDOW_STATE_ICONIFIED) != 0);
}
Result<json> is_fullscreen(const PageWindowRef& w) {
  return json((state_of(w.window) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
}
Result<json> is_always_on_top(const PageWindowRef& w) {
  return json((state_of(w.window) & GDK_WINDOW_STATE_ABOVE) != 0);
}
Result<json> is_focused(const PageWindowRef& w) { return json(static_cast<bool>(gtk_window_is_active(w.window))); }
Result<json> is_decorated(const PageWindowRef& w) {
  return json(static_cast<bool>(gtk_window_get_decorated(w.window)));
}
// Resizable is maximizable here.
Result<json> is_resizable(const PageWindowRef& w) {
  return json(static_cast<bool>(gtk_window_get_resizable(w.window)));
}
// Always true; no GTK setting is consulted.
Result<json> is_minimizable(const PageWindowRef&) { return json(true); }
Result<json> is_closable(const PageWindowRef& w) {
  return json(static_cast<bool>(gtk_window_get_deletable(w.window)));
}
Result<json> is_visible(const PageWindowRef& w) {
  return json(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(w.window))));
}
Result<json> is_enabled(const PageWindowRef& w) {
  return json(static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(w.window))));
}
Result<json> theme(const PageWindowRef& w) { return json(theme_of(w.window)); }
Result<json> current_monitor(const PageWindowRef& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkDisplay* d = gdk_display_get_default();
  return monitor_json(gw && d ? gdk_display_get_monitor_at_window(d, gw) : nullptr);
}
Result<json> toggle_maximize(const PageWindowRef& w) {
  // A window that is not resizable is left as it is, and the call still answers null; this matches
  // is_maximizable, which reports the same flag.
  if (!gtk_window_get_resizable(w.window)) return json(nullptr);
  if (gtk_window_is_maximized(w.window))
    gtk_window_unmaximize(w.window);
  else
    gtk_window_maximize(w.window);
  return json(nullptr);
}
Result<json> start_dragging(const PageWindowRef& w) {
  int x = 0, y = 0;
  // The call fails here rather than starting a drag from a made-up point.
  if (!pointer_position(x, y)) return fail("no pointer to drag the window with");
  // Button 1 at the pointer's current root position starts a window-manager move; GDK_CURRENT_TIME
  // stands in for the time of a triggering event, since there is none.
  gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
  return json(nullptr);
}

}  // namespace window

// Queries about the display rather than one window.
namespace display {

Result<json> available_monitors(const CallArgs&, const PageCall&) {
  GdkDisplay* d = gdk_display_get_default();
  json out = json::array();
  // The loop tests d on each pass, so a missing display gives an empty array.
  for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i)
    out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  return out;
}
Result<json> primary_monitor(const CallArgs&, const PageCall&) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  // When no primary monitor is set, the first monitor is used; the answer is null only when there
  // is no display or it has no monitors.
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return monitor_json(m);
}
Result<json> monitor_from_point(const CallArgs& args, const PageCall&) {
  GdkDisplay* d = gdk_display_get_default();
  // x and y must both read as numbers, and the first bad one fails the call; they are compared
  // against scaled geometry, so they are taken as physical pixels.
  auto x = args.number("x");
  if (!x) return fail(x.error());
  auto y = args.number("y");
  if (!y) return fail(y.error());
  for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    // The ranges are half-open: a monitor at x 0, width 1920, scale 1 covers x 0 to 1919, and 1920
    // falls to the next one. The first match wins, and a point outside every monitor gives null.
    if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s)
      return monitor_json(m);
  }
  return json(nullptr);
}
Result<json> cursor_position(const CallArgs&, const PageCall&) {
  int x = 0, y = 0;
  if (!pointer_position(x, y)) return fail("no pointer");
  // Sent as GDK reports it, without applying any scale factor.
  return point_json(x, y);
}
Result<json> all_windows(const CallArgs&, const PageCall&) {
  json out = json::array();
  // Labels arrive in the creation order that page_windows gives.
  for (const auto& w : page_windows()) out.push_back(w.label);
  return out;
}

}  // namespace display

const CommandTable<Handler>& window_commands() {
  using namespace window;
  // The table is a function-local static, built once on first use. Display commands are plain
  // handlers, while window commands go through on_window so the target window is found first;
  // is_maximizable shares is_resizable's query.
  static const CommandTable<Handler> t = {
      {"available_monitors", display::available_monitors},
      {"primary_monitor", display::primary_monitor},
      {"monitor_from_point", display::monitor_from_point},
      {"cursor_position", display::cursor_position},
      {"get_all_windows", display::all_windows},
      {"title", on_window<title>},
      {"scale_factor", on_window<scale_factor>},
      {"inner_size", on_window<inner_size>},
      {"outer_size", on_window<outer_size>},
      {"inner_position", on_window<inner_position>},
      {"outer_position", on_window<outer_position>},
      {"is_maximized", on_window<is_maximized>},
      {"is_minimized", on_window<is_minimized>},
      {"is_fullscreen", on_window<is_fullscreen>},
      {"is_always_on_top", on_window<is_always_on_top>},
      {"is_focused", on_window<is_focused>},
      {"is_decorated", on_window<is_decorated>},
      {"is_resizable", on_window<is_resizable>},
      {"is_maximizable", on_window<is_resizable>},
      {"is_minimizable", on_window<is_minimizable>},
      {"is_closable", on_window<is_closable>},
      {"is_visible", on_window<is_visible>},
      {"is_enabled", on_window<is_enabled>},
      {"theme", on_window<theme>},
      {"current_monitor", on_window<current_monitor>},
      {"internal_toggle_maximize", on_window<toggle_maximize>},
      {"start_dragging", on_window<start_dragging>},
  };
  return t;
}

namespace webview {

Result<json> all_webviews(const CallArgs&, const PageCall&) {
  json out = json::array();
  // Each page window holds exactly one web view, so a web view is listed under its window's label
  // in both fields.
  for (const auto& w : page_windows()) out.push_back({{"label", w.label}, {"windowLabel", w.label}});
  return out;
}
// The web view offers no developer tools: the toggle has nothing to show.
Result<json> toggle_devtools(const PageWindowRef&) { return json(nullptr); }

// The web view's allocation in physical pixels.
GdkRectangle scaled_allocation(const PageWindowRef& w) {
  GtkAllocation a;
  // The allocation is relative to the view's parent, so webview_position is an offset inside the
  // window, not a screen position.
  gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
  // The view's own scale factor is used, not the window's.
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.view));
  return {a.x * s, a.y * s, a.width * s, a.height * s};
}
Result<json> size(const PageWindowRef& w) {
  const GdkRectangle r = scaled_allocation(w);
  return size_json(r.width, r.height);
}
Result<json> position(const PageWindowRef& w) {
  const GdkRectangle r = scaled_allocation(w);
  return point_json(r.x, r.y);
}

}  // namespace webview

const CommandTable<Handler>& webview_commands() {
  static const CommandTable<Handler> t = {
      {"get_all_webviews", webview::all_webviews},
      {"internal_toggle_devtools", on_window<webview::toggle_devtools>},
      {"webview_position", on_window<webview::position>},
      {"webview_size", on_window<webview::size>},
  };
  return t;
}

class WindowComponent final : public Component {
 public:
  std::string name() const override { return "window"; }
  Status setup(const AppHandle& app) override {
    // setup calls watch_drops with the app, then reports success with an empty Status.
    watch_drops(app);
    return {};
  }
  bool handle(const std::string& command, PageCall& call, const AppHandle&) override {
    // The command name and raw arguments are wrapped in CallArgs and looked up in the window
    // table; the table's answer is returned unchanged.
    return window_commands().answer(command, call.responder, CallArgs(command, call.args), call);
  }
};

// Has no setup override; it only answers commands from the web view table.
class WebviewComponent final : public Component {
 public:
  std::string name() const override { return "webview"; }
  bool handle(const std::string& command, PageCall& call, const AppHandle&) override {
    return webview_commands().answer(command, call.responder, CallArgs(command, call.args), call);
  }
};

}  // namespace

ComponentPtr make_window_component() { return std::make_unique<WindowComponent>(); }
ComponentPtr make_webview_component() { return std::make_unique<WebviewComponent>(); }

}  // namespace vantorel::platform::gtk::components
