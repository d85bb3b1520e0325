/*
 * Builds and installs a default menu bar on a GTK application. install_default_menu first
 * registers application actions, one key binding and the about data, then assembles menus whose
 * items point at those actions. Handlers find their target through the active window, and edit
 * commands through the web view stored on that window under kWebViewKey; with neither present they
 * do nothing. on_about reads the about data that install_default_menu attaches to the application
 * object.
 */
#include "gtk/app_menu.hpp"

#include <webkit2/webkit2.h>

#include <array>

#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk {

namespace {

struct AboutInfo {
  std::string name;
  std::string version;
};

GtkWindow* active_window(gpointer app) { return gtk_application_get_active_window(GTK_APPLICATION(app)); }

WebKitWebView* active_web_view(gpointer app) {
  GtkWindow* w = active_window(app);
  // A window without the web view data yields null, and the edit actions are then skipped.
  return w ? static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(w), kWebViewKey)) : nullptr;
}

void on_about(GSimpleAction*, GVariant*, gpointer app) {
  // The data is owned by the application object and freed by the destroy notifier given when it
  // was attached.
  auto* info = static_cast<AboutInfo*>(g_object_get_data(G_OBJECT(app), "vantorel-about"));
  gtk_show_about_dialog(active_window(app), "program-name", info->name.c_str(), "version", info->version.c_str(),
                        nullptr);
}

void on_hide(GSimpleAction*, GVariant*, gpointer app) {
  // Iconifies every window of the application, not only the active one.
  for (GList* l = gtk_application_get_windows(GTK_APPLICATION(app)); l; l = l->next)
    gtk_window_iconify(GTK_WINDOW(l->data));
}

void on_quit(GSimpleAction*, GVariant*, gpointer app) { g_application_quit(G_APPLICATION(app)); }

void on_close_window(GSimpleAction*, GVariant*, gpointer app) {
  if (GtkWindow* w = active_window(app)) gtk_window_close(w);
}

// One handler per editing command: the WebKit command name is a template argument, so each action
// gets its own function.
template <const char* Command>
void on_edit(GSimpleAction*, GVariant*, gpointer app) {
  if (WebKitWebView* v = active_web_view(app)) webkit_web_view_execute_editing_command(v, Command);
}

void on_fullscreen(GSimpleAction*, GVariant*, gpointer app) {
  GtkWindow* w = active_window(app);
  if (!w) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // Without a realised GdkWindow the window counts as not fullscreen, so the action enters
  // fullscreen.
  const bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
  if (full)
    gtk_window_unfullscreen(w);
  else
    gtk_window_fullscreen(w);
}

void on_minimize(GSimpleAction*, GVariant*, gpointer app) {
  if (GtkWindow* w = active_window(app)) gtk_window_iconify(w);
}

void on_zoom(GSimpleAction*, GVariant*, gpointer app) {
  GtkWindow* w = active_window(app);
  if (!w) return;
  // Zoom toggles between maximised and normal size.
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
}

// Named arrays give the command strings the linkage they need to serve as template arguments to
// on_edit.
constexpr char kUndo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char kRedo[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char kCut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char kCopy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char kPaste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char kSelectAll[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

void append(GMenu* menu, const char* label, const char* action) { g_menu_append(menu, label, action); }

// Sections draw as separators between them. The parent holds the new menu.
GMenu* section(GMenu* parent) {
  GObjectPtr<GMenu> s(g_menu_new());
  g_menu_append_section(parent, nullptr, G_MENU_MODEL(s.get()));
  return s.get();
}

GMenu* submenu(GMenu* bar, const char* title) {
  GObjectPtr<GMenu> m(g_menu_new());
  g_menu_append_submenu(bar, title, G_MENU_MODEL(m.get()));
  return m.get();
}

}  // namespace

Status install_default_menu(GtkApplication* app, const std::string& product_name, const std::string& version) {
  // Entries with a null activate callback still create actions, so their items can be shown and
  // disabled below.
  static const GActionEntry kActions[] = {
      {"about", on_about, nullptr, nullptr, nullptr, {}},
      {"services", nullptr, nullptr, nullptr, nullptr, {}},
      {"hide", on_hide, nullptr, nullptr, nullptr, {}},
      {"hide-others", nullptr, nullptr, nullptr, nullptr, {}},
      {"quit", on_quit, nullptr, nullptr, nullptr, {}},
      {"close-window", on_close_window, nullptr, nullptr, nullptr, {}},
      {"undo", on_edit<kUndo>, nullptr, nullptr, nullptr, {}},
      {"redo", on_edit<kRedo>, nullptr, nullptr, nullptr, {}},
      {"cut", on_edit<kCut>, nullptr, nullptr, nullptr, {}},
      {"copy", on_edit<kCopy>, nullptr, nullptr, nullptr, {}},
      {"paste", on_edit<kPaste>, nullptr, nullptr, nullptr, {}},
      {"select-all", on_edit<kSelectAll>, nullptr, nullptr, nullptr, {}},
      {"fullscreen", on_fullscreen, nullptr, nullptr, nullptr, {}},
      {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
      {"zoom", on_zoom, nullptr, nullptr, nullptr, {}},
  };
  // app is passed as user data, which is why each handler receives the application as its last
  // argument.
  g_action_map_add_action_entries(G_ACTION_MAP(app), kActions, G_N_ELEMENTS(kActions), app);
  // Services and Hide Others have nothing to act on outside macOS: shown, but disabled.
  for (const char* name : {"services", "hide-others"})
    g_simple_action_set_enabled(G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(app), name)), FALSE);
  // Setting the same key again would run the notifier on the previous AboutInfo, so repeated
  // installs do not pile up data.
  g_object_set_data_full(G_OBJECT(app), "vantorel-about", new AboutInfo{product_name, version},
                         [](gpointer p) { delete static_cast<AboutInfo*>(p); });
  // Only keys the page cannot want for itself: a terminal needs Ctrl+C, Ctrl+W and the rest.
  static const std::array<const char*, 2> kFullscreenKeys = {"F11", nullptr};
  // The accelerator list must end with nullptr; F11 is the only key bound.
  gtk_application_set_accels_for_action(app, "app.fullscreen", kFullscreenKeys.data());

  // owned_bar holds the local reference until gtk_application_set_menubar takes its own.
  GObjectPtr<GMenu> owned_bar(g_menu_new());
  GMenu* bar = owned_bar.get();
  // The first submenu is titled with the product name rather than a fixed label.
  GMenu* app_menu = submenu(bar, product_name.c_str());
  // Each call to section opens a new section, so About, Services, the hide pair and Quit are
  // separated from one another.
  append(section(app_menu), "About", "app.about");
  append(section(app_menu), "Services", "app.services");
  GMenu* hide = section(app_menu);
  append(hide, "Hide", "app.hide");
  append(hide, "Hide Others", "app.hide-others");
  append(section(app_menu), "Quit", "app.quit");

  // Close Window appears in both File and Window and shares one action.
  append(submenu(bar, "File"), "Close Window", "app.close-window");

  GMenu* edit = submenu(bar, "Edit");
  GMenu* history = section(edit);
  append(history, "Undo", "app.undo");
  append(history, "Redo", "app.redo");
  GMenu* clip = section(edit);
  append(clip, "Cut", "app.cut");
  append(clip, "Copy", "app.copy");
  append(clip, "Paste", "app.paste");
  append(clip, "Select All", "app.select-all");

  append(submenu(bar, "View"), "Toggle Full Screen", "app.fullscreen");

  GMenu* win = submenu(bar, "Window");
  GMenu* size = section(win);
  append(size, "Minimize", "app.minimize");
  append(size, "Zoom", "app.zoom");
  append(section(win), "Close Window", "app.close-window");

  // Help is added empty.
  submenu(bar, "Help");

  // The application keeps the bar; the local reference goes when owned_bar leaves scope.
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  return {};
}

}  // namespace vantorel::platform::gtk
