// "menu": menus the page builds item by item over resource ids, shown as
// real GTK menus by `popup`. Activating an item emits "menu" with its id.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "app/app.hpp"
#include "components/call_args.hpp"
#include "components/resources.hpp"
#include "gtk/components/builtins.hpp"
#include "gtk/components/windows.hpp"

namespace vantorel::platform::gtk::components {

namespace {

using platform::components::CallArgs;
using platform::components::ResourceTable;

struct MenuNode {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
  std::string id;
  std::string text;
  std::string accelerator;
  std::string predefined;  // "Separator", "Copy" ... for Predefined
  bool enabled = true;
  bool checked = false;
  std::shared_ptr<platform::components::Image> icon;
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
  ResourceTable::Rid rid = 0;
};

std::mutex g_menus;  // guards every node's fields; menus are built on the main thread anyway
std::atomic<unsigned> g_next_id{1};

bool is_container(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

constexpr std::string_view kKinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

std::string bad_rid_text(ResourceTable::Rid rid) { return fmt::format("resource id {} is invalid", rid); }

json item_json(const MenuNode& n) { return {{"rid", n.rid}, {"id", n.id}, {"kind", n.kind}}; }

Result<std::shared_ptr<MenuNode>> make_node(const std::string& kind, const json& options, ResourceTable& table,
                                            const AppHandle& app);

// Items given by rid or as nested {"kind", "options"} to create in place.
Status add_items(MenuNode& menu, const json& items, ResourceTable& table, const AppHandle& app, std::size_t at) {
  if (!items.is_array()) return fail("items must be a list");
  std::vector<std::shared_ptr<MenuNode>> add;
  for (const auto& it : items) {
    std::shared_ptr<MenuNode> node;
    if (auto rid = platform::components::rid_of(it)) {
      node = table.get<MenuNode>(*rid);
      if (!node) return fail(bad_rid_text(*rid));
    } else if (it.is_object() && it.contains("kind") && it["kind"].is_string()) {
      auto made = make_node(it["kind"].get<std::string>(), it.value("options", json::object()), table, app);
      if (!made) return fail(made.error());
      node = *made;
    } else {
      return fail("a menu item is a resource id or {\"kind\", \"options\"}");
    }
    if (node.get() == &menu || node->kind == "Menu") return fail("a menu cannot hold itself or a top-level menu");
    add.push_back(node);
  }
  at = std::min(at, menu.items.size());
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
  return {};
}

Result<std::shared_ptr<MenuNode>> make_node(const std::string& kind, const json& options, ResourceTable& table,
                                            const AppHandle& app) {
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
    return fail(fmt::format("unknown menu item kind {}", kind));
  const json opts = options.is_object() ? options : json::object();
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->id = opts.contains("id") && opts["id"].is_string() ? opts["id"].get<std::string>()
                                                        : fmt::format("{}", g_next_id.fetch_add(1));
  if (opts.contains("text") && opts["text"].is_string()) n->text = opts["text"].get<std::string>();
  if (opts.contains("accelerator") && opts["accelerator"].is_string())
    n->accelerator = opts["accelerator"].get<std::string>();
  if (opts.contains("enabled") && opts["enabled"].is_boolean()) n->enabled = opts["enabled"].get<bool>();
  if (opts.contains("checked") && opts["checked"].is_boolean()) n->checked = opts["checked"].get<bool>();
  if (kind == "Predefined") {
    n->predefined = opts.contains("item") && opts["item"].is_string() ? opts["item"].get<std::string>() : "Separator";
    if (n->text.empty()) n->text = n->predefined;
  }
  if (opts.contains("items"))
    if (auto ok = add_items(*n, opts["items"], table, app, 0); !ok) return fail(ok.error());
  n->rid = table.add(n);
  return n;
}

// The web view's own editing actions for the predefined items.
const char* editing_command(const std::string& item) {
  if (item == "Copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (item == "Cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (item == "Paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (item == "SelectAll") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  if (item == "Undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (item == "Redo") return WEBKIT_EDITING_COMMAND_REDO;
  return nullptr;
}

struct Activation {
  AppHandle app;
  std::string id;
  std::string predefined;
  WebKitWebView* view;
};

GtkWidget* build_gtk_menu(const MenuNode& menu, const AppHandle& app, WebKitWebView* view) {
  GtkWidget* m = gtk_menu_new();
  for (const auto& item : menu.items) {
    GtkWidget* w = nullptr;
    if (item->kind == "Predefined" && item->predefined == "Separator") {
      w = gtk_separator_menu_item_new();
    } else if (item->kind == "Check") {
      w = gtk_check_menu_item_new_with_label(item->text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item->checked);
    } else {
      w = gtk_menu_item_new_with_label(item->text.c_str());
    }
    gtk_widget_set_sensitive(w, item->enabled);
    if (item->kind == "Submenu") gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_gtk_menu(*item, app, view));
    if (item->kind != "Submenu" && item->predefined != "Separator") {
      std::weak_ptr<MenuNode> weak = item;
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            if (const char* cmd = editing_command(a->predefined); cmd && a->view)
              webkit_web_view_execute_editing_command(a->view, cmd);
            else
              a->app.emit("menu", json{{"id", a->id}});
          }),
          new Activation{app, item->id, item->predefined, view},
          +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
      // A check item's state follows the click.
      if (item->kind == "Check")
        g_signal_connect_data(
            w, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* c, gpointer data) {
              if (auto n = static_cast<std::weak_ptr<MenuNode>*>(data)->lock()) {
                std::lock_guard lk(g_menus);
                n->checked = gtk_check_menu_item_get_active(c);
              }
            }),
            new std::weak_ptr<MenuNode>(weak),
            +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuNode>*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  gtk_widget_show_all(m);
  return m;
}

class MenuComponent final : public Component {
 public:
  std::string name() const override { return "menu"; }

  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    auto table = platform::components::resource_table(app);
    CallArgs args(command, call.args);
    const Responder& r = call.responder;
    auto answer = [&](Result<json> v) { return r.answer(std::move(v)), true; };
    std::lock_guard lk(g_menus);

    if (command == "new") {
      auto kind = args.string("kind");
      if (!kind) return answer(fail(kind.error()));
      auto n = make_node(*kind, args.value("options"), *table, app);
      if (!n) return answer(fail(n.error()));
      return answer(json::array({(*n)->rid, (*n)->id}));
    }
    if (command == "create_default") {
      // clang-format off
      auto edit = make_node("Submenu", {{"text", "Edit"}, {"items", json::array({
          json{{"kind", "Predefined"}, {"options", {{"item", "Undo"}}}},
          json{{"kind", "Predefined"}, {"options", {{"item", "Redo"}}}},
          json{{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}},
          json{{"kind", "Predefined"}, {"options", {{"item", "Cut"}}}},
          json{{"kind", "Predefined"}, {"options", {{"item", "Copy"}}}},
          json{{"kind", "Predefined"}, {"options", {{"item", "Paste"}}}},
          json{{"kind", "Predefined"}, {"options", {{"item", "SelectAll"}}}}})}}, *table, app);
      // clang-format on
      if (!edit) return answer(fail(edit.error()));
      auto menu = make_node("Menu", {{"items", json::array({(*edit)->rid})}}, *table, app);
      if (!menu) return answer(fail(menu.error()));
      return answer(json::array({(*menu)->rid, (*menu)->id}));
    }
    // clang-format off
    static const std::set<std::string_view> kKnown = {
        "append", "prepend", "insert", "remove", "remove_at", "items", "get", "text", "set_text", "is_enabled",
        "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon", "popup", "set_as_app_menu",
        "set_as_window_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"};
    // clang-format on
    if (!kKnown.contains(command)) return false;
    auto rid = args.rid("rid");
    if (!rid) return answer(fail(rid.error()));
    auto node = table->get<MenuNode>(*rid);
    if (!node) return answer(fail(bad_rid_text(*rid)));
    MenuNode& n = *node;

    if (command == "text") return answer(json(n.text));
    if (command == "is_enabled") return answer(json(n.enabled));
    if (command == "is_checked") {
      if (n.kind != "Check") return answer(fail("not a check item"));
      return answer(json(n.checked));
    }
    if (command == "set_text") {
      auto t = args.string("text");
      if (!t) return answer(fail(t.error()));
      n.text = *t;
      return answer(json(nullptr));
    }
    if (command == "set_enabled" || command == "set_checked") {
      auto v = args.value(command == "set_enabled" ? "enabled" : "checked");
      if (!v.is_boolean())
        return answer(
            fail(args.error(command == "set_enabled" ? "enabled" : "checked", "invalid type: expected a boolean")
                     .error()));
      if (command == "set_checked" && n.kind != "Check") return answer(fail("not a check item"));
      (command == "set_enabled" ? n.enabled : n.checked) = v.get<bool>();
      return answer(json(nullptr));
    }
    if (command == "set_accelerator") {
      auto a = args.opt_string("accelerator");
      if (!a) return answer(fail(a.error()));
      n.accelerator = a->value_or("");
      return answer(json(nullptr));
    }
    if (command == "set_icon") {
      const json& icon = args.value("icon");
      if (icon.is_null()) {
        n.icon.reset();
        return answer(json(nullptr));
      }
      auto irid = platform::components::rid_of(icon);
      auto img = irid ? platform::components::image_resource(app, *irid) : nullptr;
      if (!img) return answer(fail("icon must be an image resource id"));
      n.icon = img;
      return answer(json(nullptr));
    }
    if (!is_container(n)) return answer(fail(fmt::format("{} is not a menu", n.kind)));
    if (command == "append" || command == "prepend" || command == "insert") {
      std::size_t at = command == "append" ? n.items.size() : 0;
      if (command == "insert") {
        auto pos = args.number("position");
        if (!pos || *pos < 0) return answer(fail(pos ? "position must not be negative" : pos.error()));
        at = static_cast<std::size_t>(*pos);
      }
      if (auto ok = add_items(n, args.value("items"), *table, app, at); !ok) return answer(fail(ok.error()));
      return answer(json(nullptr));
    }
    if (command == "remove") {
      auto item = platform::components::rid_of(args.value("item"));
      if (!item) return answer(fail("item must be a resource id"));
      std::erase_if(n.items, [&](const auto& c) { return c->rid == *item; });
      return answer(json(nullptr));
    }
    if (command == "remove_at") {
      auto pos = args.number("position");
      if (!pos) return answer(fail(pos.error()));
      if (*pos < 0 || static_cast<std::size_t>(*pos) >= n.items.size()) return answer(json(nullptr));
      auto gone = n.items[static_cast<std::size_t>(*pos)];
      n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(*pos));
      return answer(item_json(*gone));
    }
    if (command == "items") {
      json out = json::array();
      for (const auto& c : n.items) out.push_back(item_json(*c));
      return answer(out);
    }
    if (command == "get") {
      auto id = args.string("id");
      if (!id) return answer(fail(id.error()));
      for (const auto& c : n.items)
        if (c->id == *id) return answer(item_json(*c));
      return answer(json(nullptr));
    }
    if (command == "popup") {
      auto label = args.opt_string("window");
      if (!label) return answer(fail(label.error()));
      auto w = page_window(label->value_or(call.window_label));
      if (!w.window) return answer(fail("window not found"));
      GtkWidget* menu = build_gtk_menu(n, app, w.view);
      gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w.view), nullptr);
      g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                         // Destroyed once its activation has run.
                         g_idle_add(
                             +[](gpointer d) {
                               gtk_widget_destroy(GTK_WIDGET(d));
                               return G_SOURCE_REMOVE;
                             },
                             m);
                       }),
                       nullptr);
      const json& at = args.value("at");
      if (at.is_object() && at.contains("x") && at.contains("y") && at["x"].is_number() && at["y"].is_number()) {
        GdkRectangle rect{static_cast<int>(at["x"].get<double>()), static_cast<int>(at["y"].get<double>()), 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(w.view)), &rect,
                               GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
      } else {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
      }
      return answer(json(nullptr));
    }
    // Menu bars: the window keeps the application's default menu; the
    // page's menus are shown by popup. The macOS-only roles have no meaning here.
    return answer(json(nullptr));
  }
};

}  // namespace

ComponentPtr make_menu_component() { return std::make_unique<MenuComponent>(); }

}  // namespace vantorel::platform::gtk::components
