// Pages that are not the application's own, in the real window: the window
// is navigated from the local page to a page of another origin, which then
// tries what a hostile page would.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>

#include "fixtures/provider_emulator.hpp"
#include "fixtures/ssh_server.hpp"
#include "window_fixture.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What the local page does first, then the foreign page, then the local page
// once more. `F` (the foreign address), `EMU`, `SSH` and `PATH` come first.
constexpr std::string_view kNavigation = R"JS(
const LOCAL = "http://localhost:1420";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
if (location.origin === LOCAL && location.search === "") {
  (async () => {
    let ticks = 0;
    await window.vantorel.listen("ssh:terminal-data", (ev) => { if (ev.payload.data.output.includes("tick")) ticks++; });
    await window.vantorel.invoke("ssh_connect", { sessionId: "hostile", config: SSH });
    await window.vantorel.invoke("ssh_open_shell", { sessionId: "hostile", cols: 80, rows: 24 });
    await window.vantorel.invoke("ssh_write", { sessionId: "hostile", data: "while :; do echo tick; sleep 0.1; done\n" });
    while (ticks < 3) await sleep(50);
    // Answered only once the foreign page is in the window.
    window.vantorel.invoke("ai_list_models", { provider: "custom", key: "k", baseUrl: EMU }).then(
      (v) => report("late-local", v), (e) => report("late-local", String(e)));
    await report("local-ready", { ticks });
    location.href = F;
  })().catch((e) => report("failure", String(e)));
} else if (location.origin === LOCAL) {
  settle(window.vantorel.invoke("plugin:app|name", {})).then((r) => report("back", r));
} else {
  (async () => {
    const probe = {
      origin: location.origin,
      bridge: typeof window.vantorel,
      deliver: typeof window.__vantorelDeliver,
      // A key of this launch would be 32 hex digits in some global.
      hex: Object.getOwnPropertyNames(window).filter((n) => {
        try { const v = window[n]; return typeof v === "string" && /[0-9a-f]{32}/.test(v); } catch (e) { return false; }
      }),
    };
    const captured = [];
    window.__vantorelDeliver = (batch) => captured.push(JSON.stringify(batch).slice(0, 300));
    const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorel;
    probe.channel = !!ch;
    if (ch) {
      const deep = "[".repeat(200000) + "]".repeat(200000);
      const forged = '"key":"' + "0".repeat(32) + '",';
      const exportCall = ',"cmd":"export_data_to_file","args":{"path":' + JSON.stringify(PATH) + ',"data":"x"}}';
      ch.postMessage('{"id":' + deep + ',"cmd":"check_ssh_keys","args":{}}');
      ch.postMessage("{" + forged + '"id":' + deep + ',"cmd":"check_ssh_keys","args":{}}');
      ch.postMessage("{" + forged + '"id":"f1"' + exportCall);
      ch.postMessage('{"id":"f2"' + exportCall);
      ch.postMessage("{" + forged + '"id":3,"cmd":"plugin:event|emit","args":{"event":"x","payload":' + deep + "}}");
      ch.postMessage("not json");
      ch.postMessage(42);
    }
    await report("foreign-ready", probe);
    await sleep(3000);
    await report("foreign", { captured });
    location.href = LOCAL + "/?back";
  })().catch((e) => report("failure", String(e)));
}
)JS";

// server_ serves the local page; other_, when there is one, the foreign page.
class HostilePageTest : public WindowFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // The application is stopped first, while the foreign page server it may still be loading from
  // is alive. The base teardown runs last.
  void TearDown() override {
    app_.reset();
    other_.reset();
    WindowFixture::TearDown();
  }

  // Set only in the other-port case, where a second page server on a free port serves the foreign
  // page.
  std::unique_ptr<PageServer> other_;
};

TEST_P(HostilePageTest, ForeignPageGetsNoBridgeNoAnswerNoEventAndCannotHurtTheApp) {
  SshServer& ssh = SshServer::shared();
  ProviderEmulator emu;
  // The emulator's handler blocks on released for up to 30 s. So the ai_list_models call that the
  // local page makes just before navigating stays unanswered until the foreign page has reported.
  // Its answer then arrives while the foreign page holds the window.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  emu.set_handler([released](const RecordedRequest&) {
    released.wait_for(30s);
    return Reply{.body = model_list({"late-model"})};
  });
  const json config = {
      {"host", ssh.host()}, {"port", ssh.port()}, {"username", ssh.user()}, {"password", ssh.password()}};
  const std::string path = scratch("foreign.txt");
  const bool same_host = std::string_view(GetParam()) == "other-port";
  // Every page gets kNavigation with F, EMU, SSH and PATH defined in front of it. The script picks
  // its role from location.origin and location.search.
  auto scenario = [&](const std::string& foreign) {
    return "const F = " + json(foreign).dump() + "; const EMU = " + json(emu.base_url()).dump() +
           "; const SSH = " + config.dump() + "; const PATH = " + json(path).dump() + ";" + std::string(kNavigation);
  };
  // The foreign page: the same host on another port, or the same server under another host name.
  std::string foreign = "http://127.0.0.1:1420/";
  if (same_host) {
    // Port 0 takes a free port. The empty scenario is replaced right after, once the port, and
    // with it the foreign address, is known.
    other_ = std::make_unique<PageServer>("", 0);
    foreign = "http://localhost:" + std::to_string(other_->port()) + "/";
    other_->set_scenario(scenario(foreign));
  }
  launch(scenario(foreign));
  // The foreign page reports to the server that serves it: other_ for other-port, server_ for
  // other-host.
  PageServer& far = same_host ? *other_ : *server_;

  // The local page reports only after three "tick" lines of shell output, so the SSH session is
  // streaming when the page navigates away. A missing ticks field counts as 0 and fails.
  EXPECT_GE(report("local-ready").value("ticks", 0), 3);
  const json probe = report(far, "foreign-ready");
  // The handler is released only after the foreign page has posted its messages and reported, so
  // the late answer falls into the foreign page's time.
  release.set_value();
  EXPECT_EQ(probe["bridge"], "undefined") << probe;
  EXPECT_EQ(probe["deliver"], "undefined") << probe;
  // An empty list means no global string on the foreign page held 32 lowercase hex digits.
  EXPECT_EQ(probe["hex"], json::array()) << probe;
  // Without the message channel, none of the postMessage attempts ran and the other checks would
  // prove little.
  EXPECT_EQ(probe["channel"], true) << "the hostile messages were never posted";

  // The late answer and the shell's output were produced while the foreign page held the window.
  const json got = report(far, "foreign");
  // The emulator did receive the late call, so there was an answer that could have gone to the
  // wrong page.
  EXPECT_GE(emu.request_count(), 1u);
  // captured holds whatever reached the foreign page's own __vantorelDeliver during its 3 s wait.
  // Neither shell ticks nor the late model list may appear there.
  EXPECT_EQ(got["captured"], json::array()) << got;
  // The two export_data_to_file messages, one with a forged key and one without, would have
  // created PATH.
  EXPECT_FALSE(fs::exists(path));
  // The application survived deeply nested ids and payloads, a message that is not JSON, and a
  // bare number.
  EXPECT_TRUE(app_->running()) << app_->err();
  // Back on the local page, the application answers as before.
  EXPECT_EQ(report("back"), json({{"ok", true}, {"value", "Vantorel"}}));
  EXPECT_TRUE(app_->running()) << app_->err();
  // Checks that no branch of the script reported a failure.
  EXPECT_FALSE(server_->wait_report("failure", 10ms).has_value());
}

// The name generator labels the two cases OtherHost and OtherPort in the test output.
INSTANTIATE_TEST_SUITE_P(Origins, HostilePageTest, ::testing::Values("other-host", "other-port"),
                         [](const auto& info) {
                           return std::string(info.param) == "other-port" ? "OtherPort" : "OtherHost";
                         });

// The local page leaves with a call in flight and comes back from the
// back-forward cache: `DETOUR` goes `history.back()` after 0.8 s, the answer
// comes 3 s after the call. `EMU` comes first.
constexpr std::string_view kDetour = R"JS(
const LOCAL = "http://localhost:1420";
if (location.origin === LOCAL && location.search === "") {
  window.addEventListener("pageshow", (e) => {
    if (!e.persisted) return;
    (async () => {
      const fresh = await settle(window.vantorel.invoke("plugin:app|name", {}));
      await window.vantorel.invoke("plugin:event|emit", { event: "page-ping", payload: 7 });
      report("restored", { fresh });
    })().catch((err) => report("failure", String(err)));
  });
  (async () => {
    await window.vantorel.listen("page-ping", (ev) => report("ping", ev.payload));
    settle(window.vantorel.invoke("ai_list_models", { provider: "custom", key: "k", baseUrl: EMU })).then(
      (r) => report("late", r));
    await report("leaving", true);
    location.href = DETOUR;
  })().catch((err) => report("failure", String(err)));
} else {
  setTimeout(() => history.back(), 800);
}
)JS";

// The parameter is the DETOUR address that the local page navigates to before going back.
class BackForwardTest : public WindowFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(BackForwardTest, ACallInFlightWhenThePageComesBackIsSettledOnceAndListenersStillHear) {
  ProviderEmulator emu;
  // The 3 s stall keeps the ai_list_models call in flight across the 0.8 s detour and the return.
  emu.reply_with(Reply{.body = model_list({"late-model"}), .stall = 3s});
  launch("const DETOUR = " + json(GetParam()).dump() + "; const EMU = " + json(emu.base_url()).dump() + ";" +
         std::string(kDetour));
  EXPECT_EQ(report("leaving"), true);
  // The pageshow handler acts only when e.persisted is true, meaning the page came back from the
  // back-forward cache. Calls made there must still be answered.
  EXPECT_EQ(report("restored"), json({{"fresh", {{"ok", true}, {"value", "Vantorel"}}}}));
  // The listener registered before leaving still hears an event emitted after the return.
  EXPECT_EQ(report("ping"), 7);
  // Its answer goes to the document that left: the call is rejected once instead of left pending.
  EXPECT_EQ(report("late"), json({{"ok", false}, {"error", "the answer could not be delivered to the page"}}));
  EXPECT_FALSE(server_->wait_report("failure", 10ms).has_value());
  EXPECT_TRUE(app_->running()) << app_->err();
}

INSTANTIATE_TEST_SUITE_P(Detours, BackForwardTest,
                         ::testing::Values("http://127.0.0.1:1420/?detour", "http://localhost:1420/?detour"),
                         [](const auto& info) {
                           return std::string(info.param).starts_with("http://127.0.0.1") ? "OtherOrigin"
                                                                                          : "SameOrigin";
                         });

// What the local page meets: nothing it overrides sees the key, and every
// call gets its answer whatever else is in its batch.
class LocalPageTest : public WindowFixture {};

TEST_F(LocalPageTest, CallsAreAnsweredAndTheKeyStaysHidden) {
  // Before the first call, the page overrides toJSON on Object and String, adds a key setter on
  // Object.prototype, and replaces Map.prototype.set and JSON.stringify, recording what each sees.
  // Then come lone surrogates in an argument and in a command name, and 40 ordinary calls batched
  // with an emit of 10000 nested arrays.
  launch(R"JS(
    (async () => {
      const seen = [];
      const trap = function () { seen.push(Object.keys(Object(this))); return this; };
      Object.prototype.toJSON = trap;
      String.prototype.toJSON = trap;
      Object.defineProperty(Object.prototype, "key", { set(v) { seen.push(["key-set", String(v)]); }, configurable: true });
      const origSet = Map.prototype.set;
      Map.prototype.set = function (k, v) { seen.push(["map", String(k)]); return origSet.call(this, k, v); };
      const origStringify = JSON.stringify;
      JSON.stringify = () => { seen.push(["stringify"]); return "{}"; };
      const trapped = await settle(window.vantorel.invoke("plugin:app|name", { a: 1 }));
      delete Object.prototype.toJSON;
      delete String.prototype.toJSON;
      delete Object.prototype.key;
      Map.prototype.set = origSet;
      JSON.stringify = origStringify;
      const leaks = seen.filter((s) => s.includes("key") || s.includes("key-set") || (s[0] === "map" && /^[0-9a-f]{32}$/.test(s[1])));
      const lone = await settle(window.vantorel.invoke("ai_list_models", { provider: "anthropic", key: "\ud800" }));
      const loneCmd = await settle(window.vantorel.invoke("check\udc00", {}));
      let deep = 0;
      for (let i = 0; i < 10000; i++) deep = [deep];
      const calls = [];
      for (let i = 0; i < 40; i++) calls.push(settle(window.vantorel.invoke(i % 2 ? "plugin:app|name" : "plugin:app|version", {})));
      calls.push(settle(window.vantorel.invoke("plugin:event|emit", { event: "deep", payload: deep })));
      const batch = await Promise.all(calls);
      report("results", { trapped, leaks, lone, loneCmd, answered: batch.filter((r) => r.ok).length, emit: batch[40] });
    })().catch((e) => report("failure", String(e)));
  )JS");
  // ASSERT stops the test when no results arrive within kStartup, printing the application's
  // stderr.
  auto got = server_->wait_report("results", kStartup);
  ASSERT_TRUE(got) << app_->err();
  const json& r = *got;
  // JSON.stringify was replaced as well: the bridge keeps its own, and the call went through.
  EXPECT_EQ(r["trapped"], json({{"ok", true}, {"value", "Vantorel"}}));
  // leaks keeps recorded entries naming key, or map keys of exactly 32 hex digits. Empty means
  // none of the overrides saw the key.
  EXPECT_EQ(r["leaks"], json::array());
  EXPECT_EQ(r["lone"], json({{"ok", false},
                             {"error",
                              "invalid args `key` for command `ai_list_models`: invalid value: a string that "
                              "is not valid UTF-8, expected a string"}}));
  EXPECT_EQ(r["loneCmd"], json({{"ok", false}, {"error", "invalid request: the command name is not valid UTF-8"}}));
  // The batch has 41 entries. Only the 40 name and version calls are expected to succeed, because
  // the emit nests deeper than the 128-level limit.
  EXPECT_EQ(r["answered"], 40);
  EXPECT_EQ(r["emit"], json({{"ok", false},
                             {"error",
                              "invalid args `payload` for command `emit`: recursion limit exceeded (more than "
                              "128 levels)"}}));
  // The application survives the overrides, the surrogates and the deep payload.
  EXPECT_TRUE(app_->running()) << app_->err();
}

}  // namespace
}  // namespace vantorel::testing
