/*
 * Serves the page's dialog commands. A static table maps each command name to a handler that
 * parses and checks the arguments, shows a GTK dialog and returns at once; the call's responder is
 * answered later from the dialog's response signal. message, ask and confirm share one reader and
 * one display routine and differ only in their Buttons description. open and save share a picker
 * built on GtkFileChooserNative. The state each answer needs is allocated on the heap, handed to
 * the signal connection and deleted by that connection's destroy notifier. The init script routes
 * window.alert and window.confirm to the message and confirm commands.
 */
#include "gtk/components/dialog.hpp"

#include <fmt/core.h>

#include <memory>
#include <optional>

#include "app/app.hpp"
#include "components/call_args.hpp"
#include "components/command_table.hpp"
#include "components/fs_component.hpp"
#include "gtk/components/windows.hpp"
#include "gtk/glib_ptr.hpp"

namespace vantorel::platform::gtk::components {

namespace {

using platform::components::CallArgs;
using platform::components::CommandTable;

// alert returns at once; confirm yields a promise of the answer.
constexpr std::string_view kDialogScript = R"JS((function () {
  "use strict";
  if (!window.vantorel) return;
  var invoke = window.vantorel.invoke;
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: arguments.length ? String(message) : "" }).catch(function () {});
  };
  window.confirm = function (message) {
    return invoke("plugin:dialog|confirm", { message: arguments.length ? String(message) : "" });
  };
})();
)JS";

// The parent is the window that page_window finds for the calling page's label.
GtkWindow* parent_of(const PageCall& call) { return page_window(call.window_label).window; }

struct MessageRequest {
  std::string message;
  std::optional<std::string> title;
  GtkMessageType type = GTK_MESSAGE_INFO;
  std::string yes, no;  // no empty: a single button
};

// What a message dialog's buttons are called and what the dialog answers.
struct Buttons {
  // Names of the call arguments that may override the two button labels. yes and no are the labels
  // used when those arguments are absent.
  const char* yes_key;
  const char* no_key;
  const char* yes;
  const char* no;  // null: a single button
  // True: the answer is whether the yes button closed the dialog. False: the answer is null
  // whatever happened.
  bool answers_bool;
};

// message has a single OK button and answers null. ask and confirm both have two buttons and
// answer a boolean; they differ only in the argument names and the default labels.
constexpr Buttons kMessage{"okLabel", "cancelLabel", "OK", nullptr, false};
constexpr Buttons kAsk{"yesLabel", "noLabel", "Yes", "No", true};
constexpr Buttons kConfirm{"okLabel", "cancelLabel", "OK", "Cancel", true};

// A missing kind means info. Any string other than info, warning or error is refused, and so is a
// kind of the wrong type, through opt_string's error.
Result<GtkMessageType> message_type(const CallArgs& args) {
  auto kind = args.opt_string("kind");
  if (!kind) return fail(kind.error());
  if (*kind == "warning") return GTK_MESSAGE_WARNING;
  if (*kind == "error") return GTK_MESSAGE_ERROR;
  if (*kind && *kind != "info") return fail(args.error("kind", "expected info, warning or error").error());
  return GTK_MESSAGE_INFO;
}

// message is required. title, kind and the two labels are optional, but a present value of the
// wrong type fails the whole request. The no label is filled only when the Buttons has a second
// button, so kMessage keeps m.no empty and shows one button even when cancelLabel is passed.
Result<MessageRequest> read_message(const CallArgs& args, const Buttons& b) {
  MessageRequest m;
  auto message = args.string("message");
  if (!message) return fail(message.error());
  m.message = std::move(*message);
  auto title = args.opt_string("title");
  if (!title) return fail(title.error());
  m.title = std::move(*title);
  auto type = message_type(args);
  if (!type) return fail(type.error());
  m.type = *type;
  auto yes = args.opt_string(b.yes_key);
  if (!yes) return fail(yes.error());
  auto no = args.opt_string(b.no_key);
  if (!no) return fail(no.error());
  m.yes = yes->value_or(b.yes);
  if (b.no) m.no = no->value_or(b.no);
  return m;
}

// The yes response is the default, so Enter chooses it. Closing the dialog any other way gives a
// response other than GTK_RESPONSE_YES, so a two-button dialog then answers false and a one-button
// dialog answers null.
void show_message(const MessageRequest& m, GtkWindow* parent, Responder responder, bool answers_bool) {
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, m.type, GTK_BUTTONS_NONE, "%s",
                                        m.message.c_str());
  if (m.title) gtk_window_set_title(GTK_WINDOW(d), m.title->c_str());
  if (!m.no.empty()) gtk_dialog_add_button(GTK_DIALOG(d), m.no.c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), m.yes.c_str(), GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
  // The responder and the answer mode stay on the heap for as long as the signal connection; the
  // notifier passed with it deletes them.
  struct Pending {
    Responder r;
    bool answers_bool;
  };
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        if (p->answers_bool)
          p->r.resolve(response == GTK_RESPONSE_YES);
        else
          p->r.resolve(nullptr);
        // The dialog is destroyed only here, after the answer has gone out, so each dialog answers
        // once.
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      new Pending{std::move(responder), answers_bool},
      +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
  // Showing does not block: the command returns now and the answer follows from the response
  // handler.
  gtk_widget_show(d);
}

// recursive matters only for directory picks, where it goes to the file-system scope. filters
// stays raw JSON; only its top-level type is checked when it is read.
struct PickRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  bool recursive = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  json filters;
};

// If "options" is an object, every field is read from it; otherwise from the arguments themselves.
// So {options:{multiple:true}} and {multiple:true} read the same. A present field of the wrong
// type fails the request.
Result<PickRequest> read_pick(const CallArgs& outer, bool save) {
  auto opts = outer.object("options");
  if (!opts) return fail(opts.error());
  // The options may come wrapped in "options" or as the arguments themselves.
  const CallArgs& a = outer.value("options").is_object() ? *opts : outer;
  PickRequest p;
  p.save = save;
  for (auto [key, field] : {std::pair{"directory", &p.directory}, std::pair{"multiple", &p.multiple},
                            std::pair{"recursive", &p.recursive}}) {
    auto v = a.flag(key, false);
    if (!v) return fail(v.error());
    *field = *v;
  }
  auto title = a.opt_string("title");
  if (!title) return fail(title.error());
  p.title = std::move(*title);
  auto dp = a.opt_string("defaultPath");
  if (!dp) return fail(dp.error());
  p.default_path = std::move(*dp);
  p.filters = a.value("filters");
  if (!p.filters.is_null() && !p.filters.is_array())
    return fail(a.error("filters", "invalid type: expected a list of filters").error());
  return p;
}

// Each object entry becomes one GTK filter, and each string extension e becomes the glob *.e. For
// example, {name:"Images",extensions:["png","jpg"]} adds *.png and *.jpg. Entries that are not
// objects are skipped, as are extensions that are not strings.
void add_filters(GtkFileChooser* chooser, const json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (auto n = f.find("name"); n != f.end() && n->is_string())
      gtk_file_filter_set_name(filter, n->get_ref<const std::string&>().c_str());
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
      for (const auto& e : *ex)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// What the file chooser answers: its file names, each freed with the list.
void free_file_names(GSList* names) { g_slist_free_full(names, g_free); }
using FileNamesPtr = GPtr<GSList, free_file_names>;

// The request is copied in because the caller's PickRequest is gone before the answer comes. app
// is kept so the scope can be looked up then.
struct PickPending {
  Responder r;
  PickRequest req;
  AppHandle app;
};

// Any response other than accept, including closing the chooser, answers null and allows nothing.
// On accept, every chosen path joins the scope first: as a folder (recursive if requested) for a
// directory pick, else as a single file. Then no paths answers null, a multi-select open answers
// the list, and any other pick answers only its first path.
void finish_pick(GtkNativeDialog* dialog, gint response, PickPending& p) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    p.r.resolve(nullptr);
    return;
  }
  std::vector<std::string> picked;
  // The list and its strings are freed when files goes out of scope, so the paths are copied into
  // picked first.
  const FileNamesPtr files(gtk_file_chooser_get_filenames(chooser));
  for (GSList* l = files.get(); l; l = l->next) picked.emplace_back(static_cast<char*>(l->data));
  // Every pick joins the file-system scope before the page hears of it.
  if (auto scope = platform::components::fs_scope(p.app))
    for (const auto& path : picked) {
      if (p.req.directory)
        scope->allow_directory(path, p.req.recursive);
      else
        scope->allow_file(path);
    }
  if (picked.empty()) return (void)p.r.resolve(nullptr);
  if (p.req.multiple && !p.req.save) return (void)p.r.resolve(json(picked));
  p.r.resolve(picked.front());
}

// save takes precedence over directory, so a save call with directory:true still shows a save
// chooser. Multiple selection is never turned on for save. Overwrite confirmation is asked by GTK
// before a save is accepted.
void show_picker(const PickRequest& req, GtkWindow* parent, Responder responder, const AppHandle& app) {
  const GtkFileChooserAction action = req.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = req.title.value_or(req.save ? "Save File" : req.directory ? "Open Folder" : "Open File");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action, req.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, req.multiple && !req.save);
  if (req.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, req.filters);
  // An existing directory opens the chooser in it. For save, any other path is split:
  // "/home/u/a.txt" opens /home/u with the name a.txt, while a relative "docs/a.txt" only suggests
  // the name a.txt. For open, the path is selected as a file.
  if (req.default_path && !req.default_path->empty()) {
    const std::string& dp = *req.default_path;
    if (g_file_test(dp.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, dp.c_str());
    } else if (req.save) {
      const GTextPtr dir(g_path_get_dirname(dp.c_str()));
      const GTextPtr base(g_path_get_basename(dp.c_str()));
      if (g_path_is_absolute(dp.c_str())) gtk_file_chooser_set_current_folder(chooser, dir.get());
      gtk_file_chooser_set_current_name(chooser, base.get());
    } else {
      gtk_file_chooser_set_filename(chooser, dp.c_str());
    }
  }
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        // The chooser lives until its answer: this takes over the reference
        // gtk_file_chooser_native_new gave.
        const GObjectPtr<GtkNativeDialog> done(d);
        finish_pick(d, response, *static_cast<PickPending*>(data));
      }),
      new PickPending{std::move(responder), req, app},
      +[](gpointer data, GClosure*) { delete static_cast<PickPending*>(data); }, GConnectFlags{});
  // Modal, so the parent window takes no input while the chooser is up.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// A bad argument rejects the call at once and shows nothing. Otherwise the responder goes with the
// dialog, which answers when it closes.
template <const Buttons& B>
void message(const CallArgs& args, PageCall& call, const AppHandle&) {
  auto m = read_message(args, B);
  if (!m) return (void)call.responder.reject(m.error());
  show_message(*m, parent_of(call), call.responder, B.answers_bool);
}

// Save is fixed per command by the table: open is pick<false>, save is pick<true>.
template <bool Save>
void pick(const CallArgs& args, PageCall& call, const AppHandle& app) {
  auto p = read_pick(args, Save);
  if (!p) return (void)call.responder.reject(p.error());
  show_picker(*p, parent_of(call), call.responder, app);
}

// Each dialog answers once the user closes it.
using Show = void (*)(const CallArgs& args, PageCall& call, const AppHandle& app);

// Built once, on first use. Names not in it are not dialog commands.
const CommandTable<Show>& commands() {
  static const CommandTable<Show> t = {
      {"message", message<kMessage>}, {"ask", message<kAsk>}, {"confirm", message<kConfirm>},
      {"open", pick<false>},          {"save", pick<true>},
  };
  return t;
}

// handle returns false only for names that are not in the table. Once a handler has run it returns
// true, whether the call was rejected or a dialog was shown.
class DialogComponent final : public Component {
 public:
  std::string name() const override { return "dialog"; }
  std::string init_script() const override { return std::string(kDialogScript); }

  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    const Show* show = commands().find(command);
    if (!show) return false;
    (*show)(CallArgs(command, call.args), call, app);
    return true;
  }
};

}  // namespace

ComponentPtr make_dialog_component() { return std::make_unique<DialogComponent>(); }

}  // namespace vantorel::platform::gtk::components
