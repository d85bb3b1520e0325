// The components in the real `vantorel` window under Xvfb: the page calls
// them through window.vantorel.invoke, xdotool plays the user at the file chooser.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/files.hpp"
#include "fixtures/sh_quote.hpp"
#include "window_fixture.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ComponentWindowTest : public WindowFixture {
 protected:
  // Runs xdotool on the test's display; true when it succeeded.
  bool xdotool(const std::string& args) {
    const std::string cmd = "DISPLAY=" + display_.name() + " xdotool " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  // The user drags `uri` out of another program's window and drops it on the
  // page at (x, 400).
  void drop_onto_page(const std::string& uri, int x) {
    AppProcess source(VANTOREL_DRAG_SOURCE, window_env(display_.name()), {uri});
    ASSERT_TRUE(display_.wait_for_window("drag source", kStartup)) << source.err();
    std::vector<std::string> steps{"mousemove 1400 200", "mousedown 1"};
    // In steps, as a hand moves: the drag starts past GTK's threshold, the page sees it pass.
    for (int at = 1390; at > x; at -= std::max(10, (at - x) / 3))
      steps.push_back(fmt::format("mousemove {} 400", at));
    steps.push_back(fmt::format("mousemove {} 400", x));
    steps.push_back(fmt::format("mousemove {} 400", x));
    steps.push_back("mouseup 1");
    for (const auto& step : steps) {
      ASSERT_TRUE(xdotool(step)) << step;
      std::this_thread::sleep_for(150ms);
    }
    // The source hands its data over until the drop is finished.
    std::this_thread::sleep_for(1s);
  }
};

// Calls each command in turn and reports every settled answer under its name.
std::string call_all(const std::vector<std::string>& commands, const std::string& report_name) {
  std::string list = json(commands).dump();
  return "(async () => { const out = {}; for (const c of " + list +
         ") out[c] = await settle(window.vantorel.invoke(c, {}));"
         " report('" +
         report_name + "', out); })();";
}

TEST_F(ComponentWindowTest, WindowGrantsAllowQueriesAndDraggingButNoChanges) {
  launch(call_all({"plugin:window|start_dragging", "plugin:window|is_maximized",
                   "plugin:window|internal_toggle_maximize", "plugin:window|title", "plugin:window|inner_size",
                   "plugin:window|get_all_windows", "plugin:webview|get_all_webviews", "plugin:window|close",
                   "plugin:window|set_title", "plugin:window|set_size", "plugin:window|destroy", "plugin:tray|new",
                   "plugin:app|name", "plugin:app|version", "plugin:fs|write_file", "plugin:shell|execute"},
                  "window"));
  const json r = report("window");
  ASSERT_TRUE(r.is_object());
  for (const char* allowed :
       {"plugin:window|start_dragging", "plugin:window|is_maximized", "plugin:window|internal_toggle_maximize"})
    EXPECT_EQ(r[allowed]["ok"], true) << allowed << ": " << r[allowed].dump();
  EXPECT_EQ(r["plugin:window|is_maximized"]["value"], false);
  EXPECT_EQ(r["plugin:window|title"]["value"], "Vantorel");
  EXPECT_EQ(r["plugin:window|inner_size"]["value"], json({{"height", 800}, {"width", 1200}}));
  EXPECT_EQ(r["plugin:window|get_all_windows"]["value"], json::array({"main"}));
  EXPECT_EQ(r["plugin:webview|get_all_webviews"]["value"],
            json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
  for (const char* refused : {"plugin:window|close", "plugin:window|set_title", "plugin:window|set_size",
                              "plugin:window|destroy", "plugin:fs|write_file", "plugin:shell|execute"}) {
    EXPECT_EQ(r[refused]["ok"], false) << refused;
    EXPECT_EQ(r[refused]["error"], std::string("Command ") + refused + " not allowed by ACL");
  }
  EXPECT_EQ(r["plugin:tray|new"]["error"], "plugin tray not found");
  EXPECT_EQ(r["plugin:app|name"]["value"], "Vantorel");
  EXPECT_EQ(r["plugin:app|version"]["value"], "1.0.0");
  // Still there, with its title: nothing the page called changed the window.
  auto win = display_.wait_for_window("Vantorel", kStartup);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->width, 1200);
}

TEST_F(ComponentWindowTest, PageFromAnotherOriginIsRefusedEveryComponentCommand) {
  // Such a page has no bridge to call with; what it posts itself is dropped unanswered.
  launch(
      "if (location.origin === 'http://localhost:1420') { location.href = 'http://127.0.0.1:1420/'; } else {"
      "const ch = window.webkit.messageHandlers.vantorel;"
      "for (const cmd of ['plugin:app|name', 'plugin:fs|exists', 'plugin:shell|open', 'check_ssh_installation'])"
      "  ch.postMessage(JSON.stringify({key: '0'.repeat(32), id: cmd, cmd, args: {path: '/'}}));"
      "report('foreign', {bridge: typeof window.vantorel, deliver: typeof window.__vantorelDeliver});}");
  const json r = report("foreign");
  EXPECT_EQ(r, json({{"bridge", "undefined"}, {"deliver", "undefined"}}));
}

TEST_F(ComponentWindowTest, AlertReturnsAtOnceAndConfirmGivesAPromise) {
  launch(
      "const a = alert('Hello from the page');"
      "const c = confirm('Proceed?');"
      "report('dialogs', {alert: a === undefined, confirmIsPromise: c instanceof Promise});");
  const json r = report("dialogs");
  // The report comes while both dialogs are still open: nobody answered them.
  EXPECT_EQ(r["alert"], true);
  EXPECT_EQ(r["confirmIsPromise"], true);
}

TEST_F(ComponentWindowTest, ReadTextFileOnlyAfterTheUserPicksTheFile) {
  const std::string file = scratch("picked.txt");
  write_file(file, "chosen by the user\n");
  const std::string p = json(file).dump();
  launch(
      "(async () => {"
      "  const before = await settle(window.vantorel.invoke('plugin:fs|read_text_file', {path: " +
      p +
      "}));"
      "  report('before', before);"
      "  const picked = await settle(window.vantorel.invoke('plugin:dialog|open', {options: {title: 'Pick for "
      "test'}}));"
      "  const after = await settle(window.vantorel.invoke('plugin:fs|read_text_file', {path: " +
      p +
      "}));"
      "  const other = await settle(window.vantorel.invoke('plugin:fs|read_text_file', {path: " +
      json(file + ".other").dump() +
      "}));"
      "  report('after', {picked, after, other});"
      "})();");
  const json before = report("before");
  EXPECT_EQ(before["ok"], false);
  EXPECT_EQ(before["error"], "forbidden path: " + file);

  ASSERT_TRUE(display_.wait_for_window("Pick for test", kStartup)) << app_->err();
  // Keys go through XTEST to the focused window (a chained xdotool would send
  // them as synthetic events); the chooser takes them once it has drawn itself.
  ASSERT_TRUE(xdotool("search --sync --name 'Pick for test' windowfocus --sync"));
  for (const std::string& step :
       std::vector<std::string>{"key ctrl+l", "type --delay 20 " + sh_quote(file), "key Return"}) {
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(xdotool(step)) << step;
  }

  const json after = report("after");
  EXPECT_EQ(after["picked"]["value"], file);
  EXPECT_EQ(after["after"]["ok"], true) << after.dump();
  EXPECT_EQ(after["after"]["value"], "chosen by the user\n");
  EXPECT_EQ(after["other"]["error"], "forbidden path: " + file + ".other");
}

TEST_F(ComponentWindowTest, LinkClicksThatOpenNewWindowsGoToShellOpen) {
  // Each case: a link, where the click lands, and whether its default action is cancelled.
  // The scenario runs while the page still loads; the handler joins once it is interactive.
  // What the component's handler left is read where the click ends, on the
  // window, which then cancels it: a link left to the web view would take
  // the window away from the page before its report is out.
  launch(R"JS(window.addEventListener("load", () => {
    let left;
    window.addEventListener("click", (e) => {
      left = e.defaultPrevented;
      e.preventDefault();
    });
    const cases = [
      { href: "tel:+4912345", target: "_blank", inner: true },
      { href: "tel:+4912345", target: "_blank", inner: false },
      { href: "tel:+4912345", target: "", inner: false },
      { href: "ftp://example.com/x", target: "_blank", inner: false },
      { href: "", target: "_blank", inner: false },
    ];
    const out = cases.map((c) => {
      const a = document.createElement("a");
      if (c.href) a.href = c.href;
      a.target = c.target;
      const span = document.createElement("span");
      span.textContent = "link";
      a.appendChild(span);
      document.body.appendChild(a);
      const ev = new MouseEvent("click", { bubbles: true, cancelable: true });
      (c.inner ? span : a).dispatchEvent(ev);
      a.remove();
      return left;
    });
    report("clicks", out);
  });)JS");
  EXPECT_EQ(report("clicks"), json::array({true, true, false, false, false}));
  EXPECT_TRUE(app_->running());
}

TEST_F(ComponentWindowTest, DropsNeverNavigateAndDroppedFilesJoinTheScope) {
  const std::string file = scratch("dropped.txt");
  write_file(file, "dropped by the user\n");
  // Left of x 600 the page ignores drags; right of it it accepts them and
  // leaves the drop to the view; right of 900 it takes the drop itself.
  launch("const PATH = " + json(file).dump() + ";" + R"JS(
    document.addEventListener("dragover", (e) => { if (e.clientX > 600) e.preventDefault(); });
    document.addEventListener("drop", (e) => {
      if (e.clientX <= 900) return;
      e.preventDefault();
      report("taken", e.dataTransfer.getData("text/plain"));
    });
    report("loaded", true);
    (async () => {
      for (;;) {
        const r = await settle(window.vantorel.invoke("plugin:fs|read_text_file", { path: PATH }));
        if (r.ok) return report("read", r.value);
        await new Promise((done) => setTimeout(done, 200));
      }
    })();
    // Only this document can say so: a window navigated away ends the timer with it.
    setTimeout(() => report("still-here", location.href), 25000);
  )JS");
  report("loaded");
  const std::string link = "http://127.0.0.1:1420/foreign.html";
  struct Drop {
    std::string uri;
    int x;
  };
  for (const Drop& d : {Drop{link, 300}, Drop{link, 700}, Drop{"file://" + file, 300}, Drop{"file://" + file, 700},
                        Drop{link, 1000}}) {
    SCOPED_TRACE(d.uri + " at " + std::to_string(d.x));
    drop_onto_page(d.uri, d.x);
  }
  EXPECT_EQ(report("read"), "dropped by the user\n");
  // A page that takes drops still gets a dropped link, as text.
  EXPECT_EQ(report("taken"), link);
  EXPECT_EQ(report("still-here"), "http://localhost:1420/");
  for (const auto& p : server_->paths()) EXPECT_NE(p, "/foreign.html");
  EXPECT_TRUE(app_->running()) << app_->err();
}

TEST_F(ComponentWindowTest, MenusAreBuiltOverResourceIdsAndShown) {
  launch(R"JS((async () => {
    const call = (c, a) => settle(window.vantorel.invoke("plugin:menu|" + c, a));
    const out = {};
    const menu = await call("new", { kind: "Menu", options: { id: "ctx" } });
    const item = await call("new", { kind: "MenuItem", options: { id: "copy-path", text: "Copy path" } });
    const check = await call("new", { kind: "Check", options: { id: "wrap", text: "Wrap", checked: true } });
    out.menu = menu.value[1];
    out.append = await call("append", { rid: menu.value[0], items: [item.value[0], check.value[0]] });
    out.items = (await call("items", { rid: menu.value[0] })).value.map((i) => i.id);
    out.setText = await call("set_text", { rid: item.value[0], text: "Copy full path" });
    out.text = (await call("text", { rid: item.value[0] })).value;
    out.checked = (await call("is_checked", { rid: check.value[0] })).value;
    out.notCheck = await call("is_checked", { rid: item.value[0] });
    out.popup = await call("popup", { rid: menu.value[0], at: { x: 20, y: 20 } });
    out.close = await settle(window.vantorel.invoke("plugin:resources|close", { rid: item.value[0] }));
    out.gone = await call("text", { rid: item.value[0] });
    report("menu", out);
  })();)JS");
  const json r = report("menu");
  EXPECT_EQ(r["menu"], "ctx");
  EXPECT_EQ(r["append"]["ok"], true);
  EXPECT_EQ(r["items"], json::array({"copy-path", "wrap"}));
  EXPECT_EQ(r["text"], "Copy full path");
  EXPECT_EQ(r["checked"], true);
  EXPECT_EQ(r["notCheck"]["error"], "not a check item");
  EXPECT_EQ(r["popup"]["ok"], true) << r["popup"].dump();
  EXPECT_EQ(r["close"]["ok"], true);
  EXPECT_EQ(r["gone"]["ok"], false);
}

}  // namespace
}  // namespace vantorel::testing
