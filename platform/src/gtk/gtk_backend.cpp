#include "gtk/gtk_backend.hpp"

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "app/fatal.hpp"
#include "app/page_message.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "gtk/app_menu.hpp"
#include "gtk/bridge_script.hpp"
#include "gtk/components/builtins.hpp"
#include "gtk/components/windows.hpp"
#include "gtk/delivery_queue.hpp"
#include "gtk/glib_ptr.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/origin.hpp"
#include "gtk/page_relay.hpp"
#include "gtk/pixbuf.hpp"

namespace vantorel::platform::gtk {

namespace {

// Batches handed to the pages and not yet finished; a third waits, so the
// next batch gathers everything produced meanwhile.
constexpr int kMaxBatchesInFlight = 2;

bool is_process_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

class GtkBackend;

using UserScriptPtr = GPtr<WebKitUserScript, webkit_user_script_unref>;

struct PageWindow {
  PageWindow() = default;
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  // Nothing of the view calls back into a window record that is gone.
  ~PageWindow() {
    if (view) g_signal_handlers_disconnect_by_data(view.get(), this);
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
  }

  std::string label;
  GtkWidget* window = nullptr;
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitUserContentManager> content;
  GtkBackend* backend = nullptr;
  // Counts the documents the view has committed; an answer goes only to the
  // document whose call it answers.
  std::uint64_t document = 0;
  // Whether the committed document is the application's own: nothing is
  // delivered to any other.
  bool local = false;
};

// One delivery script handed to a page, kept until it has run: if it fails
// to evaluate, its items are tried one by one.
struct PageScript {
  std::string label;
  std::uint64_t document = 0;
  std::vector<Delivery> items;
};

struct BatchTicket {
  std::weak_ptr<GtkBackend> backend;
  std::size_t bytes = 0;
  int pending = 0;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  explicit GtkBackend(GtkBackendOptions options)
      : queue_(options.delivery_byte_limit, [this] { schedule_flush(); }) {}

  ~GtkBackend() override { queue_.close(); }

  Status build(App& app) override {
    if (!is_process_main_thread()) fatal("the event loop must be created on the main thread");
    mark_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = g_getenv("DISPLAY");
      return fail(fmt::format("runtime error: cannot open display: {}", display ? display : ""));
    }
    const AppContext& ctx = app.context();
    route_ = app.router();
    page_gone_ = app.page_gone_notifier();
    local_origins_ = ctx.local_origins;
    app_local_ = [origins = ctx.local_origins](const std::string& origin) {
      return std::find(origins.begin(), origins.end(), origin) != origins.end();
    };
    deliver_prefix_ = delivery_prefix(local_origins_);
    key_ = app.call_key();
    gapp_.reset(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    g_signal_connect(gapp_.get(), "activate",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkBackend*>(self)->on_ready(); }),
                     this);
    // Registering runs GApplication's start-up now, which the menu bar needs; with no
    // application id nothing is looked up or exported on D-Bus.
    GErrorSlot err;
    if (!g_application_register(G_APPLICATION(gapp_.get()), nullptr, err.out()))
      return fail("runtime error: " + err.message_or("the application could not be registered"));
    if (auto menu = install_default_menu(gapp_.get(), ctx.product_name, ctx.version); !menu)
      return fail("menu error: " + menu.error());
    return {};
  }

  std::vector<ComponentPtr> builtin_components() override { return components::gtk_builtin_components(); }

  bool emit(const std::string& event, const json& payload) override {
    std::string item = "{\"e\":";
    item += dump(event);
    item += ",\"p\":";
    item += dump(payload);
    item += '}';
    return queue_.push(Delivery{{}, std::move(item), 0, {}}, !on_main_thread());
  }

  int run(App& app) override {
    mark_main_thread();
    app_ = &app;
    const int status = g_application_run(G_APPLICATION(gapp_.get()), 0, nullptr);
    app_ = nullptr;
    queue_.close();
    if (ready_failure_) fatal(*ready_failure_);
    return status;
  }

  static std::string answer_item(const std::string& id_text, bool ok, const JsonText& value) {
    std::string item = "{\"ok\":";
    item += ok ? "true" : "false";
    item += ",\"r\":";
    item += id_text;
    item += ",\"v\":";
    item.reserve(item.size() + value.size() + 1);
    for (const auto& piece : value.pieces()) item += piece;
    item += '}';
    return item;
  }

  void deliver_answer(const std::string& label, std::uint64_t document, const json& id, const Result<json>& reply) {
    deliver_item(label, document, id, reply.has_value(), JsonText(reply ? dump(*reply) : dump(reply.error())));
  }

  // `value`: the value or the rejection text, written as JSON.
  void deliver_item(const std::string& label, std::uint64_t document, const json& id, bool ok,
                    const JsonText& value) {
    const std::string id_text = dump(id);
    std::string item = answer_item(id_text, ok, value);
    // What the page gets instead should the answer itself not evaluate there.
    std::string fallback = answer_item(id_text, false, JsonText(dump(std::string(kUndeliverableAnswer))));
    queue_.push(Delivery{label, std::move(item), document, std::move(fallback)}, !on_main_thread());
  }

  void on_message(PageWindow& w, WebKitJavascriptResult* result) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    json msg = parse_page_json(GTextPtr(jsc_value_to_string(value)).get());
    if (!msg.is_object()) return;
    auto key = msg.find("key");
    // Any frame can post here; only the bridge of this launch knows the key.
    if (key == msg.end() || !key->is_string() || !key_.matches(key->get_ref<const std::string&>())) return;
    // The key never reaches a page other than the application's own; a call
    // that still arrives from one is a call of a page that has gone.
    if (!w.local) return;
    auto id = msg.find("id");
    if (id == msg.end()) return;
    if (auto why = invalid_call_id(*id)) {
      log_line(std::string(kBackendTag) + "page call dropped: " + *why);
      return;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
      deliver_answer(w.label, w.document, *id, fail(std::string("invalid request: \"cmd\" must be a string")));
      return;
    }
    if (!utf8::is_valid(cmd->get_ref<const std::string&>())) {
      deliver_answer(w.label, w.document, *id,
                     fail(std::string("invalid request: the command name is not valid UTF-8")));
      return;
    }
    PageCall call;
    call.command = cmd->get<std::string>();
    auto args = msg.find("args");
    call.args = args == msg.end() ? json::object() : std::move(*args);
    call.window_label = w.label;
    const char* uri = webkit_web_view_get_uri(w.view.get());
    call.origin = origin_of(uri ? uri : "");
    call.responder = Responder(
        [weak = weak_from_this(), label = w.label, doc = w.document, id = *id](Result<json> reply) {
          if (auto self = weak.lock()) self->deliver_answer(label, doc, id, reply);
        },
        // An answer written as text goes into the page's item as it is, never as a tree.
        [weak = weak_from_this(), label = w.label, doc = w.document, id = *id](JsonText value) {
          if (auto self = weak.lock()) self->deliver_item(label, doc, id, true, value);
        });
    route_(std::move(call));
  }

  // The view is about to load `uri` in one of its frames: TRUE when decided here.
  gboolean decide_navigation(PageWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Nothing of the application is a local file; the one way a page of
    // the window gets there is a file dropped onto it.
    if (uri && g_str_has_prefix(GTextPtr(g_ascii_strdown(uri, -1)).get(), "file:")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Each load of the page address waits for a look at who serves it; the
    // relay looks again at every connection the load then makes.
    if (!uri || !relay_ || !app_local_(origin_of(uri))) return FALSE;
    g_object_ref(decision);
    relay_->check([weak = weak_from_this(), label = w.label, decision, target = std::string(uri)](PageServerCheck c) {
      const GObjectPtr<WebKitPolicyDecision> held(decision);
      const std::string refusal = c.refusal_to_load(target);
      if (refusal.empty()) return webkit_policy_decision_use(held.get());
      webkit_policy_decision_ignore(held.get());
      if (auto self = weak.lock()) self->show_refusal(label, refusal);
    });
    return TRUE;
  }

  // Said on standard error and shown in the window instead of any page.
  void show_refusal(const std::string& label, const std::string& text) {
    (void)write_all(STDERR_FILENO, std::string(kBackendTag) + text + "\n");
    auto w = std::find_if(windows_.begin(), windows_.end(), [&](const auto& p) { return p->label == label; });
    if (w == windows_.end()) return;
    const GTextPtr message(g_markup_escape_text(text.c_str(), -1));
    const GTextPtr again(g_markup_escape_text(page_address_.c_str(), -1));
    const std::string html = fmt::format(
        "<!doctype html><meta charset=\"utf-8\"><title>{}</title><body style=\"font:15px/1.5 sans-serif;margin:2em\">"
        "<p>{}</p><p><a href=\"{}\">Try again</a></p>",
        product_name_, message.get(), again.get());
    webkit_web_view_load_html((*w)->view.get(), html.c_str(), "about:blank");
  }

  // A new document in the view: the previous one's listeners and pending
  // answers end with it.
  void document_committed(PageWindow& w) {
    const char* uri = webkit_web_view_get_uri(w.view.get());
    ++w.document;
    w.local = app_local_(origin_of(uri ? uri : ""));
    page_gone_(w.label);
  }

  void window_destroyed(PageWindow* w) {
    page_gone_(w->label);
    std::erase_if(windows_, [w](const std::unique_ptr<PageWindow>& p) { return p.get() == w; });
  }

  void batch_done(BatchTicket& t) {
    if (--t.pending > 0) return;
    queue_.release(t.bytes);
    --in_flight_;
    flush();
  }

 private:
  void schedule_flush() {
    post_to_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush();
    });
  }

  // Main thread: hands everything queued to the pages, one script per page.
  void flush() {
    if (in_flight_ >= kMaxBatchesInFlight) return;  // batch_done() comes back here
    std::vector<Delivery> batch = queue_.take();
    if (batch.empty()) return;
    auto ticket = std::make_shared<BatchTicket>();
    ticket->backend = weak_from_this();
    for (const auto& d : batch) ticket->bytes += d.item.size();
    ++in_flight_;
    ticket->pending = 1;  // held until every script is started
    for (const auto& w : windows_) {
      // Only the application's own documents get anything; an answer only the
      // document that made the call.
      if (!w->local) continue;
      PageScript ps{w->label, w->document, {}};
      const bool last = &w == &windows_.back();  // the last page may take the items over
      for (auto& d : batch) {
        if (!d.window.empty() && d.window != w->label) continue;
        if (d.document != 0 && d.document != w->document) continue;
        if (last)
          ps.items.push_back(std::move(d));
        else
          ps.items.push_back(d);
      }
      if (!ps.items.empty()) evaluate(*w, std::move(ps), ticket);
    }
    batch_done(*ticket);
  }

  // One script per page and batch, the batch written as a literal: cheaper
  // than handing it over as a GVariant argument for JSON.parse (measured).
  void evaluate(PageWindow& w, PageScript ps, const std::shared_ptr<BatchTicket>& ticket) {
    std::string script = deliver_prefix_;
    for (std::size_t i = 0; i < ps.items.size(); ++i) {
      if (i) script += ',';
      script += ps.items[i].item;
    }
    script += "]);";
    struct Pending {
      std::shared_ptr<BatchTicket> ticket;
      PageScript ps;
    };
    ++ticket->pending;
    webkit_web_view_evaluate_javascript(
        w.view.get(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GErrorSlot err;
          // The script's value is not needed.
          GObjectPtr<JSCValue> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, err.out()));
          auto self = p->ticket->backend.lock();
          if (self && err && err.get()->domain == WEBKIT_JAVASCRIPT_ERROR)
            self->retry_failed(std::move(p->ps), p->ticket);
          if (self) self->batch_done(*p->ticket);
        },
        new Pending{ticket, std::move(ps)});
  }

  // A script that failed to evaluate costs only the item that broke it: the
  // items go again one by one, and an answer that fails alone is replaced by
  // a rejection of its call.
  void retry_failed(PageScript ps, const std::shared_ptr<BatchTicket>& ticket) {
    auto w = std::find_if(windows_.begin(), windows_.end(), [&](const auto& p) { return p->label == ps.label; });
    if (w == windows_.end() || !(*w)->local || (*w)->document != ps.document) return;
    if (ps.items.size() == 1) {
      Delivery& d = ps.items.front();
      if (d.fallback.empty()) {
        log_line(std::string(kBackendTag) + "a delivery could not be evaluated in the page and was dropped");
        return;
      }
      d.item = std::move(d.fallback);
      d.fallback.clear();
      evaluate(**w, std::move(ps), ticket);
      return;
    }
    for (auto& d : ps.items) evaluate(**w, PageScript{ps.label, ps.document, {std::move(d)}}, ticket);
  }

  std::string page_url(const WindowConfig& wc, const AppContext& ctx) const {
    // The application page "index.html" stands for the root of the development address.
    if (wc.url.empty() || wc.url == "index.html") return ctx.dev_url;
    if (g_uri_is_valid(wc.url.c_str(), G_URI_FLAGS_NONE, nullptr)) return wc.url;
    GUriPtr base(g_uri_parse(ctx.dev_url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!base) return wc.url;
    GUriPtr joined(g_uri_parse_relative(base.get(), wc.url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!joined) return wc.url;
    return GTextPtr(g_uri_to_string(joined.get())).get();
  }

  Status create_window(const WindowConfig& wc, const AppContext& ctx, GdkPixbuf* default_icon) {
    const std::string url = page_url(wc, ctx);
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
      return fail(fmt::format("invalid page address for window {}: {}", wc.label, url));

    auto w = std::make_unique<PageWindow>();
    w->label = wc.label;
    w->backend = this;
    w->content.reset(webkit_user_content_manager_new());
    // The signal first: a handler registered before it is connected loses the first messages.
    g_signal_connect(w->content.get(), std::string("script-message-received::").append(kMessageChannel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
                       auto* pw = static_cast<PageWindow*>(data);
                       pw->backend->on_message(*pw, r);
                     }),
                     w.get());
    if (!webkit_user_content_manager_register_script_message_handler(w->content.get(), kMessageChannel))
      return fail("the page bridge's message channel could not be registered");
    std::vector<std::string> scripts{bridge_script(key_.text(), local_origins_)};
    // The components' scripts, too, run only in the application's own pages.
    if (app_)
      for (auto& s : app_->component_scripts())
        scripts.push_back("if(" + local_origin_guard(local_origins_) + "){\n" + s + "\n}");
    // WebKit injects only into documents these patterns match. Its patterns
    // name no port, so the scripts test the whole origin themselves as well.
    std::vector<std::string> patterns;
    for (const auto& o : local_origins_) {
      const auto host = o.find("://");
      const auto port = host == std::string::npos ? std::string::npos : o.find(':', host + 3);
      patterns.push_back(o.substr(0, port) + "/*");
    }
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    for (const auto& s : scripts) {
      UserScriptPtr us(webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr));
      webkit_user_content_manager_add_script(w->content.get(), us.get());
    }

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // Our own reference, kept until the window is gone and nothing of ours is connected to the view.
    w->view.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content.get(), "settings", settings.get(), nullptr))));
    g_signal_connect(w->view.get(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                       if (ev != WEBKIT_LOAD_COMMITTED) return;
                       auto* pw = static_cast<PageWindow*>(data);
                       pw->backend->document_committed(*pw);
                     }),
                     w.get());

    g_signal_connect(
        w->view.get(), "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data) {
          auto* pw = static_cast<PageWindow*>(data);
          return pw->backend->decide_navigation(*pw, d, t);
        }),
        w.get());

    GtkWidget* win = gtk_application_window_new(gapp_.get());
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(wc.width), static_cast<int>(wc.height));
    gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);
    if (default_icon) gtk_window_set_icon(GTK_WINDOW(win), default_icon);
    g_object_set_data(G_OBJECT(win), kWebViewKey, w->view.get());
    g_object_set_data_full(G_OBJECT(win), components::kWindowLabelKey, g_strdup(wc.label.c_str()), g_free);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view.get()));
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* pw = static_cast<PageWindow*>(data);
                       pw->backend->window_destroyed(pw);
                     }),
                     w.get());
    if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
    webkit_web_view_load_uri(w->view.get(), url.c_str());
    if (wc.visible) gtk_widget_show_all(win);
    windows_.push_back(std::move(w));
    return {};
  }

  void fail_ready(std::string message) {
    // Reported where it happens; run() raises it again once the loop has stopped.
    report_fatal(message, std::source_location::current());
    ready_failure_ = std::move(message);
    g_application_quit(G_APPLICATION(gapp_.get()));
  }

  // The web views' HTTP and WebSocket traffic goes through the page relay,
  // which checks every connection to the page address and sends the others
  // where the system's proxy settings say.
  Status start_relay(const AppContext& ctx) {
    auto address = parse_page_address(ctx.dev_url);
    if (!address) return fail(address.error());
    auto relay = PageRelay::start(address->host, address->port);
    if (!relay) return fail(relay.error());
    relay_ = std::move(*relay);
    page_address_ = ctx.dev_url;
    product_name_ = ctx.product_name;
    const GPtr<WebKitNetworkProxySettings, webkit_network_proxy_settings_free> proxy(
        webkit_network_proxy_settings_new(nullptr, nullptr));
    const std::pair<const char*, bool> schemes[] = {{"http", false}, {"ws", false}, {"https", true}, {"wss", true}};
    for (const auto& [scheme, tls] : schemes)
      webkit_network_proxy_settings_add_proxy_for_scheme(proxy.get(), scheme, relay_->proxy_uri(tls).c_str());
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(webkit_web_context_get_default()),
        WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy.get());
    return {};
  }

  void on_ready() {
    if (ready_seen_ || !app_) return;
    ready_seen_ = true;
    const AppContext& ctx = app_->context();
    if (auto ok = start_relay(ctx); !ok) return fail_ready("Failed to setup app: " + ok.error());
    PixbufPtr default_icon;
    if (auto p = pixbuf_from_rgba(ctx.default_window_icon_rgba, ctx.default_window_icon_width,
                                  ctx.default_window_icon_height))
      default_icon = std::move(*p);
    for (const auto& wc : ctx.windows) {
      if (!wc.create) continue;
      if (auto ok = create_window(wc, ctx, default_icon.get()); !ok)
        return fail_ready("Failed to setup app: " + ok.error());
    }
    auto icon = pixbuf_from_file_bytes(ctx.app_icon, "not an image");
    if (!icon) return fail_ready("creating icon: " + icon.error());
    // The nearest thing to the Dock icon: every window of the application shows it.
    GList* list = default_icon ? g_list_append(nullptr, default_icon.get()) : nullptr;
    GListPtr icons(g_list_append(list, icon->get()));
    gtk_window_set_default_icon_list(icons.get());
    for (const auto& w : windows_) gtk_window_set_icon_list(GTK_WINDOW(w->window), icons.get());
  }

  std::unique_ptr<PageRelay> relay_;
  std::string page_address_;
  std::string product_name_;
  std::string deliver_prefix_;
  std::vector<std::string> local_origins_;
  std::function<bool(const std::string&)> app_local_;
  PageGoneFn page_gone_;
  GObjectPtr<GtkApplication> gapp_;
  App* app_ = nullptr;  // while run() runs
  RouteFn route_;
  CallKey key_;
  DeliveryQueue queue_;
  std::vector<std::unique_ptr<PageWindow>> windows_;
  int in_flight_ = 0;
  bool ready_seen_ = false;
  std::optional<std::string> ready_failure_;
};

}  // namespace

BackendPtr make_gtk_backend(GtkBackendOptions options) { return std::make_shared<GtkBackend>(options); }

}  // namespace vantorel::platform::gtk
