// "menu": menus the page builds item by item over resource ids, shown as
// real GTK menus by `popup`. Activating an item emits "menu" with its id.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "app/app.hpp"
#include "components/call_args.hpp"
#include "components/command_table.hpp"
#include "components/resources.hpp"
#include "gtk/components/builtins.hpp"
#include "gtk/components/windows.hpp"

namespace vantorel::platform::gtk::components {

namespace {

using platform::components::CallArgs;
using platform::components::CommandTable;
using platform::components::ResourceTable;

// One node of a page-built menu tree. It is shared by the resource table and by every parent that
// lists it, so one node can sit in several menus and an edit shows in each. rid is the table's id
// for the node, set when make_node adds it.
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
// Source of ids for nodes created without a string id: "1", "2" and so on, counted across every
// menu in the process.
std::atomic<unsigned> g_next_id{1};

bool is_container(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

// make_node refuses any kind not listed here. build_gtk_menu gives an Icon node a plain labelled
// item.
constexpr std::string_view kKinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

std::string bad_rid_text(ResourceTable::Rid rid) { return fmt::format("resource id {} is invalid", rid); }

// The shape in which items, get and remove_at report a node.
json item_json(const MenuNode& n) { return {{"rid", n.rid}, {"id", n.id}, {"kind", n.kind}}; }

Result<std::shared_ptr<MenuNode>> make_node(const std::string& kind, const json& options, ResourceTable& table,
                                            const AppHandle& app);

// Items given by rid or as nested {"kind", "options"} to create in place.
Status add_items(MenuNode& menu, const json& items, ResourceTable& table, const AppHandle& app, std::size_t at) {
  // Every entry is resolved before anything is inserted, so a bad entry leaves the menu's list
  // unchanged. Nested definitions created before the failure stay in the resource table.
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
    // A top-level Menu is only ever a root: it is never placed inside another node.
    if (node.get() == &menu || node->kind == "Menu") return fail("a menu cannot hold itself or a top-level menu");
    add.push_back(node);
  }
  // A position past the end appends: at 10 in a three-item menu inserts at 3.
  at = std::min(at, menu.items.size());
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
  return {};
}

// Options that are absent or of the wrong type keep their defaults; only an unknown kind or bad
// nested items fail. A string id is kept even if another node already has it, so ids are not
// unique by rule. The node enters the table only after its nested items, so those are registered
// before it.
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
    // A Predefined node with no "item" is a separator. Its text defaults to the item name, so
    // {"item":"Copy"} is labelled "Copy".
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

// Allocated once for each GTK item and deleted by the notifier of its activate connection. view
// may be null; then every activation emits an event.
struct Activation {
  AppHandle app;
  std::string id;
  std::string predefined;
  WebKitWebView* view;
};

// Builds a fresh GTK menu from the node's current state, recursing into submenus. Later edits to a
// node do not reach a menu already built; the only link back is a check item's toggle, which
// writes its state to the node.
GtkWidget* build_gtk_menu(const MenuNode& menu, const AppHandle& app, WebKitWebView* view) {
  GtkWidget* m = gtk_menu_new();
  for (const auto& item : menu.items) {
    GtkWidget* w = nullptr;
    if (item->kind == "Predefined" && item->predefined == "Separator") {
      w = gtk_separator_menu_item_new();
    } else if (item->kind == "Check") {
      w = gtk_check_menu_item_new_with_label(item->text.c_str());
      // The state is set before the toggled handler is connected, so building under the menus'
      // lock never runs that handler, which takes the same lock.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item->checked);
    } else {
      w = gtk_menu_item_new_with_label(item->text.c_str());
    }
    gtk_widget_set_sensitive(w, item->enabled);
    if (item->kind == "Submenu") gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_gtk_menu(*item, app, view));
    if (item->kind != "Submenu" && item->predefined != "Separator") {
      // The toggle handler holds only a weak reference, so a shown menu does not keep a node
      // alive, and a toggle that comes after the node is gone is dropped.
      std::weak_ptr<MenuNode> weak = item;
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            // Editing items act on the web view directly; every other item, and an editing item
            // without a view, emits "menu" with the node's id.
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
                // The lock is taken because the menu commands read and write the same fields under
                // it.
                std::lock_guard lk(g_menus);
                n->checked = gtk_check_menu_item_get_active(c);
              }
            }),
            new std::weak_ptr<MenuNode>(weak),
            +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuNode>*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  // Shows every item built above, so the menu has visible content when it pops up.
  gtk_widget_show_all(m);
  return m;
}

// What a menu command works with; the menus' lock is held throughout.
struct MenuCall {
  const CallArgs& args;
  ResourceTable& table;
  const AppHandle& app;
  const PageCall& call;
};

using Handler = Result<json> (*)(const MenuCall& c);
using OnNode = Result<json> (*)(MenuNode& n, const MenuCall& c);

// Answers [rid, id] of the new node, for example [12, "3"].
Result<json> new_node(const MenuCall& c) {
  auto kind = c.args.string("kind");
  if (!kind) return fail(kind.error());
  auto n = make_node(*kind, c.args.value("options"), c.table, c.app);
  if (!n) return fail(n.error());
  return json::array({(*n)->rid, (*n)->id});
}

// A menu with the Edit submenu of the web view's editing actions.
Result<json> create_default(const MenuCall& c) {
  // clang-format off
  auto edit = make_node("Submenu", {{"text", "Edit"}, {"items", json::array({
      json{{"kind", "Predefined"}, {"options", {{"item", "Undo"}}}},
      json{{"kind", "Predefined"}, {"options", {{"item", "Redo"}}}},
      json{{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}},
      json{{"kind", "Predefined"}, {"options", {{"item", "Cut"}}}},
      json{{"kind", "Predefined"}, {"options", {{"item", "Copy"}}}},
      json{{"kind", "Predefined"}, {"options", {{"item", "Paste"}}}},
      json{{"kind", "Predefined"}, {"options", {{"item", "SelectAll"}}}}})}}, c.table, c.app);
  // clang-format on
  if (!edit) return fail(edit.error());
  // The Menu refers to the Edit submenu by its rid, which add_items resolves through the table.
  auto menu = make_node("Menu", {{"items", json::array({(*edit)->rid})}}, c.table, c.app);
  if (!menu) return fail(menu.error());
  return json::array({(*menu)->rid, (*menu)->id});
}

// A command on the item or menu "rid", read before anything else; a
// container-only command refuses any other item first.
template <OnNode Fn, bool kContainerOnly>
Result<json> on_node(const MenuCall& c) {
  auto rid = c.args.rid("rid");
  if (!rid) return fail(rid.error());
  auto node = c.table.get<MenuNode>(*rid);
  if (!node) return fail(bad_rid_text(*rid));
  // For example, append on a MenuItem fails with "MenuItem is not a menu" before its arguments are
  // read.
  if (kContainerOnly && !is_container(*node)) return fail(fmt::format("{} is not a menu", node->kind));
  return Fn(*node, c);
}
// on_item accepts any node kind; on_menu accepts only Menu and Submenu.
template <OnNode Fn>
constexpr Handler on_item = on_node<Fn, false>;
template <OnNode Fn>
constexpr Handler on_menu = on_node<Fn, true>;

Result<json> text(MenuNode& n, const MenuCall&) { return json(n.text); }
Result<json> is_enabled(MenuNode& n, const MenuCall&) { return json(n.enabled); }
// Only a Check node has a checked state to report; any other kind fails.
Result<json> is_checked(MenuNode& n, const MenuCall&) {
  if (n.kind != "Check") return fail("not a check item");
  return json(n.checked);
}

Result<json> set_text(MenuNode& n, const MenuCall& c) {
  auto t = c.args.string("text");
  if (!t) return fail(t.error());
  n.text = *t;
  return json(nullptr);
}

// Stricter than make_node: a missing value or a value that is not a boolean fails instead of being
// ignored.
Result<bool> boolean(const CallArgs& args, const char* key) {
  const json& v = args.value(key);
  if (!v.is_boolean()) return fail(args.error(key, "invalid type: expected a boolean").error());
  return v.get<bool>();
}

Result<json> set_enabled(MenuNode& n, const MenuCall& c) {
  auto v = boolean(c.args, "enabled");
  if (!v) return fail(v.error());
  n.enabled = *v;
  return json(nullptr);
}

// The value is checked before the kind, so a bad value is reported even on a node that is not a
// check item.
Result<json> set_checked(MenuNode& n, const MenuCall& c) {
  auto v = boolean(c.args, "checked");
  if (!v) return fail(v.error());
  if (n.kind != "Check") return fail("not a check item");
  n.checked = *v;
  return json(nullptr);
}

// An absent accelerator clears it to the empty string.
Result<json> set_accelerator(MenuNode& n, const MenuCall& c) {
  auto a = c.args.opt_string("accelerator");
  if (!a) return fail(a.error());
  n.accelerator = a->value_or("");
  return json(nullptr);
}

// null clears the icon. Anything else must be the rid of an image resource, and the node then
// shares that image.
Result<json> set_icon(MenuNode& n, const MenuCall& c) {
  const json& icon = c.args.value("icon");
  if (icon.is_null()) {
    n.icon.reset();
    return json(nullptr);
  }
  auto irid = platform::components::rid_of(icon);
  auto img = irid ? platform::components::image_resource(c.app, *irid) : nullptr;
  if (!img) return fail("icon must be an image resource id");
  n.icon = img;
  return json(nullptr);
}

// Shared by append, prepend and insert; add_items clamps the position and checks the items.
Result<json> add_at(MenuNode& n, const MenuCall& c, std::size_t at) {
  if (auto ok = add_items(n, c.args.value("items"), c.table, c.app, at); !ok) return fail(ok.error());
  return json(nullptr);
}
Result<json> append(MenuNode& n, const MenuCall& c) { return add_at(n, c, n.items.size()); }
Result<json> prepend(MenuNode& n, const MenuCall& c) { return add_at(n, c, 0); }
// A negative position is refused. A position past the end is clamped by add_items and appends.
Result<json> insert(MenuNode& n, const MenuCall& c) {
  auto pos = c.args.number("position");
  if (!pos) return fail(pos.error());
  if (*pos < 0) return fail("position must not be negative");
  return add_at(n, c, static_cast<std::size_t>(*pos));
}

// Drops every direct child with that rid, including duplicates. A rid that is not among them is no
// error. The removed nodes stay in the resource table and in any other menu that lists them.
Result<json> remove(MenuNode& n, const MenuCall& c) {
  auto item = platform::components::rid_of(c.args.value("item"));
  if (!item) return fail("item must be a resource id");
  std::erase_if(n.items, [&](const auto& i) { return i->rid == *item; });
  return json(nullptr);
}

// An out-of-range position answers null instead of failing. Position 1 in [a, b, c] removes b and
// answers b's item_json.
Result<json> remove_at(MenuNode& n, const MenuCall& c) {
  auto pos = c.args.number("position");
  if (!pos) return fail(pos.error());
  if (*pos < 0 || static_cast<std::size_t>(*pos) >= n.items.size()) return json(nullptr);
  auto gone = n.items[static_cast<std::size_t>(*pos)];
  n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(*pos));
  return item_json(*gone);
}

// Lists only the direct children, not the contents of submenus.
Result<json> items(MenuNode& n, const MenuCall&) {
  json out = json::array();
  for (const auto& i : n.items) out.push_back(item_json(*i));
  return out;
}

// Answers the first direct child with that id, or null; submenus are not searched.
Result<json> get(MenuNode& n, const MenuCall& c) {
  auto id = c.args.string("id");
  if (!id) return fail(id.error());
  for (const auto& i : n.items)
    if (i->id == *id) return item_json(*i);
  return json(nullptr);
}

// Shown at "at" in the web view, else at the pointer; destroyed once its
// activation has run.
void show_popup(GtkWidget* menu, WebKitWebView* view, const json& at) {
  // Attached to the web view so the menu pops up relative to that widget.
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view), nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     // Destruction waits for an idle callback because GTK emits deactivate before
                     // the chosen item's activate. Destroying the menu at once would take that
                     // item and its handler with it.
                     g_idle_add(
                         +[](gpointer d) {
                           gtk_widget_destroy(GTK_WIDGET(d));
                           return G_SOURCE_REMOVE;
                         },
                         m);
                   }),
                   nullptr);
  if (at.is_object() && at.contains("x") && at.contains("y") && at["x"].is_number() && at["y"].is_number()) {
    // Coordinates are cut to whole pixels and are relative to the view's GdkWindow: {x:10.7, y:5}
    // pops up at (10, 5).
    GdkRectangle rect{static_cast<int>(at["x"].get<double>()), static_cast<int>(at["y"].get<double>()), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(view)), &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    // With no trigger event, GTK positions the menu from the current event's pointer.
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }
}

// The window defaults to the calling page's window. The GTK menu is built from the node as it is
// now.
Result<json> popup(MenuNode& n, const MenuCall& c) {
  auto label = c.args.opt_string("window");
  if (!label) return fail(label.error());
  auto w = page_window(label->value_or(c.call.window_label));
  if (!w.window) return fail("window not found");
  show_popup(build_gtk_menu(n, c.app, w.view), w.view, c.args.value("at"));
  return json(nullptr);
}

// Menu bars: the window keeps the application's default menu; the
// page's menus are shown by popup. The macOS-only roles have no meaning here.
Result<json> menu_bar_role(MenuNode&, const MenuCall&) { return json(nullptr); }

// The four menu bar roles are accepted for containers and do nothing.
const CommandTable<Handler>& commands() {
  static const CommandTable<Handler> t = {
      {"new", new_node},
      {"create_default", create_default},
      {"text", on_item<text>},
      {"is_enabled", on_item<is_enabled>},
      {"is_checked", on_item<is_checked>},
      {"set_text", on_item<set_text>},
      {"set_enabled", on_item<set_enabled>},
      {"set_checked", on_item<set_checked>},
      {"set_accelerator", on_item<set_accelerator>},
      {"set_icon", on_item<set_icon>},
      {"append", on_menu<append>},
      {"prepend", on_menu<prepend>},
      {"insert", on_menu<insert>},
      {"remove", on_menu<remove>},
      {"remove_at", on_menu<remove_at>},
      {"items", on_menu<items>},
      {"get", on_menu<get>},
      {"popup", on_menu<popup>},
      {"set_as_app_menu", on_menu<menu_bar_role>},
      {"set_as_window_menu", on_menu<menu_bar_role>},
      {"set_as_help_menu_for_nsapp", on_menu<menu_bar_role>},
      {"set_as_windows_menu_for_nsapp", on_menu<menu_bar_role>},
  };
  return t;
}

class MenuComponent final : public Component {
 public:
  std::string name() const override { return "menu"; }

  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    const Handler* handler = commands().find(command);
    if (!handler) return false;
    // The resource table belongs to the app, so rids from any earlier menu call resolve here.
    auto table = platform::components::resource_table(app);
    const CallArgs args(command, call.args);
    // The lock covers the whole command, including building a popup, and each call is answered
    // before handle returns.
    std::lock_guard lk(g_menus);
    call.responder.answer((*handler)(MenuCall{args, *table, app, call}));
    return true;
  }
};

}  // namespace

ComponentPtr make_menu_component() { return std::make_unique<MenuComponent>(); }

}  // namespace vantorel::platform::gtk::components
