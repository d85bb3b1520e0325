// The window shell stand-in: builder, typed state, the route of a page call,
// once-only answers and event delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "headless/headless_backend.hpp"

namespace vantorel::platform {
namespace {

// A small value type used only to check typed state: it is managed by value and read back by type
// through the application handle.
struct Marker {
  int value = 0;
};

// Test component: setup appends its name to the shared setups vector when one is given, then fails
// with fail_setup's text if that text is non-empty; handle answers only "echo", resolving with
// this component's name and the call's arguments.
class FakeComponent : public Component {
 public:
  FakeComponent(std::string name, std::vector<std::string>* setups = nullptr, std::string fail_setup = {})
      : name_(std::move(name)), setups_(setups), fail_(std::move(fail_setup)) {}
  std::string name() const override { return name_; }
  Status setup(const AppHandle&) override {
    if (setups_ != nullptr) setups_->push_back(name_);
    // The name is recorded before failing, so the Build test sees the failing component in the
    // setups list as well.
    if (!fail_.empty()) return fail(fail_);
    return {};
  }
  bool handle(const std::string& command, PageCall& call, const AppHandle&) override {
    // Returning false without answering lets the route report "Command ... not found", as the
    // route table expects for "plugin:fs|missing".
    if (command != "echo") return false;
    call.responder.resolve(json{{"component", name_}, {"args", call.args}});
    return true;
  }

 private:
  std::string name_;
  // Not owned and may be null, in which case setup records nothing; when set, the vector must
  // outlive every setup call.
  std::vector<std::string>* setups_;
  // Empty means setup succeeds.
  std::string fail_;
};

// Ignores the command and window names and allows a call exactly when the calling page is local
// content, so the remote rows of the route table are refused by the ACL.
class AllowAll : public Grants {
 public:
  bool allows(std::string_view, std::string_view, std::string_view, bool local) const override { return local; }
};

// Pairs the backend with the app built on it: calls go in through the backend, and state and
// events are reached through the app's handle.
struct Built {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  App app;
};

// Makes the headless origin the only local origin, so calls from kHeadlessOrigin count as local
// and any other origin does not; grants are null unless given. A failed build is recorded as a
// test failure, and the dereference below still assumes success.
Built build(Builder b, GrantsPtr grants = nullptr) {
  auto backend = std::make_shared<HeadlessBackend>();
  AppContext ctx;
  ctx.local_origins = {std::string(kHeadlessOrigin)};
  ctx.grants = std::move(grants);
  auto app = std::move(b).build(backend, std::move(ctx));
  EXPECT_TRUE(app) << app.error();
  return Built{backend, std::move(*app)};
}

// Sends one page call through the backend as if from the "main" window and waits up to ten
// seconds; an unanswered call becomes a "no answer" failure instead of blocking the test.
Result<json> call(Built& b, std::string command, json args = json::object(),
                  std::string origin = std::string(kHeadlessOrigin)) {
  auto fut = b.backend->invoke(std::move(command), std::move(args), "main", std::move(origin));
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("no answer");
  return fut.get();
}

// Components keep the order they were added in, and adding a second "shell" drops the first one
// and puts the new one last, giving dialog, fs, shell. The last entry is the very object added
// second, no invoke handler is set, and the call key's text is 32 characters long.
TEST(Builder, KeepsComponentsInOrderAndASameNamedOneReplacesAtTheEnd) {
  Builder b;
  b.component(std::make_unique<FakeComponent>("shell"));
  b.component(std::make_unique<FakeComponent>("dialog"));
  b.component(std::make_unique<FakeComponent>("fs"));
  // A raw pointer is kept so identity can be compared after the builder takes ownership.
  auto* again = new FakeComponent("shell");
  b.component(ComponentPtr(again));
  std::vector<std::string> names;
  for (const auto& c : b.components()) names.push_back(c->name());
  EXPECT_EQ(names, (std::vector<std::string>{"dialog", "fs", "shell"}));
  EXPECT_EQ(b.components().back().get(), again);
  EXPECT_FALSE(b.has_invoke_handler());
  EXPECT_EQ(b.call_key().text().size(), 32u);
}

// Each builder makes its own call key: matches accepts that key's own text and refuses another
// builder's key and the empty string.
TEST(Builder, EveryLaunchHasItsOwnCallKey) {
  Builder a, b;
  EXPECT_NE(a.call_key().text(), b.call_key().text());
  EXPECT_TRUE(a.call_key().matches(a.call_key().text()));
  EXPECT_FALSE(a.call_key().matches(b.call_key().text()));
  EXPECT_FALSE(a.call_key().matches(""));
}

// manage stores the value under its type; state<T> gives the value for a managed type and null for
// any other. type_name spells the anonymous namespace as "(anonymous namespace)", the same
// spelling the death test's message matches.
TEST(TypedState, LendsTheValueByTypeAndNothingForAnUnmanagedType) {
  Builder b;
  b.manage(Marker{7});
  auto built = build(std::move(b));
  auto m = built.app.handle().state<Marker>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value, 7);
  EXPECT_EQ(built.app.handle().state<std::string>(), nullptr);
  EXPECT_EQ(type_name<Marker>(), "vantorel::platform::(anonymous namespace)::Marker");
}

// Managing a second value of one type ends the process with exit code 101 and a message naming the
// type; the regex escapes the parentheses around "anonymous namespace".
TEST(TypedStateDeathTest, ASecondValueOfOneTypeIsFatal) {
  EXPECT_EXIT(
      {
        Builder b;
        b.manage(Marker{1});
        b.manage(Marker{2});
      },
      ::testing::ExitedWithCode(101),
      "panicked at .*\nstate for type 'vantorel::platform::\\(anonymous namespace\\)::Marker' is already being "
      "managed");
}

// Build runs setup in the order components were added and stops at the first failure, so "fs"
// after the failing "dialog" is never set up; the error names the component and quotes its reason.
TEST(Build, SetsComponentsUpInOrderAndNamesOneThatFails) {
  std::vector<std::string> setups;
  Builder b;
  b.component(std::make_unique<FakeComponent>("shell", &setups));
  b.component(std::make_unique<FakeComponent>("dialog", &setups, "no display"));
  b.component(std::make_unique<FakeComponent>("fs", &setups));
  auto app = std::move(b).build(std::make_shared<HeadlessBackend>(), AppContext{});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "failed to initialize plugin `dialog`: no display");
  EXPECT_EQ(setups, (std::vector<std::string>{"shell", "dialog"}));
}

// Plain names go to the invoke handler and "plugin:NAME|CMD" to the component called NAME.
// Matching is case-sensitive, so "Known" is not found; "plugin:fs" without a bar yields an empty
// command, hence the double space in its error. Remote pages are refused before routing: component
// commands by the ACL, handler commands because the page is not local.
TEST(Route, SendsEachNameWhereItBelongs) {
  Builder b;
  b.component(std::make_unique<FakeComponent>("fs"));
  // The handler returns false for anything but "known", leaving the route to report the name as
  // not found.
  b.invoke_handler([](PageCall& call, const AppHandle&) {
    if (call.command != "known") return false;
    call.responder.resolve("handled");
    return true;
  });
  auto built = build(std::move(b), std::make_shared<AllowAll>());
  const std::string remote = "https://example.invalid";
  struct Row {
    std::string command;
    std::string origin;
    Result<json> want;
  };
  const Row rows[] = {
      {"known", std::string(kHeadlessOrigin), json("handled")},
      {"unknown", std::string(kHeadlessOrigin), fail("Command unknown not found")},
      {"Known", std::string(kHeadlessOrigin), fail("Command Known not found")},
      {"plugin:fs|echo", std::string(kHeadlessOrigin), json{{"args", {{"a", 1}}}, {"component", "fs"}}},
      {"plugin:fs|missing", std::string(kHeadlessOrigin), fail("Command missing not found")},
      {"plugin:tray|set_icon", std::string(kHeadlessOrigin), fail("plugin tray not found")},
      {"plugin:fs", std::string(kHeadlessOrigin), fail("Command  not found")},
      // Pages from elsewhere reach neither the components nor the commands.
      {"plugin:fs|echo", remote, fail("Command plugin:fs|echo not allowed by ACL")},
      {"known", remote, fail("Command known not allowed: the calling page is not local content")},
  };
  // Every row sends {"a": 1}, which the echo row expects back under "args".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " from " + row.origin);
    EXPECT_EQ(call(built, row.command, json{{"a", 1}}, row.origin), row.want);
  }
}

// Wraps 0 in depth arrays: depth 0 is 0, depth 2 is [[0]].
json nested(std::size_t depth) {
  json v = 0;
  // Built in a loop, so even 200000 levels takes no recursion here.
  for (std::size_t i = 0; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

// Component arguments may nest at most 128 levels: depth 128 passes and 129 fails with an argument
// error naming the "payload" key. Depths of 10000 and 200000 must give that same error.
TEST(Route, ComponentArgumentsNestedPastTheBoundAreAnArgumentError) {
  Builder b;
  b.component(std::make_unique<FakeComponent>("fs"));
  auto built = build(std::move(b), std::make_shared<AllowAll>());
  const std::string too_deep =
      "invalid args `payload` for command `echo`: recursion limit exceeded (more than 128 levels)";
  const std::pair<std::size_t, bool> rows[] = {{1, true}, {128, true}, {129, false}, {10000, false}, {200000, false}};
  for (const auto& [depth, ok] : rows) {
    SCOPED_TRACE(depth);
    auto got = call(built, "plugin:fs|echo", json{{"event", "e"}, {"payload", nested(depth)}});
    if (ok) {
      EXPECT_TRUE(got) << got.error();
    } else {
      EXPECT_EQ(got, Result<json>(fail(too_deep)));
    }
  }
}

// A string holding a NUL byte in component arguments is refused before the component's handle
// runs, whether it is a top-level value, deep inside a list in an object, or an object key; the
// error names the top-level key that holds it. The "payload" of a call to the component named
// "event" passes.
TEST(Route, ComponentStringsHoldingNulAreRefusedBeforeTheComponentRuns) {
  Builder b;
  b.component(std::make_unique<FakeComponent>("fs"));
  b.component(std::make_unique<FakeComponent>("event"));
  auto built = build(std::move(b), std::make_shared<AllowAll>());
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL; a plain literal would end the string at the NUL, leaving
  // just "a".
  const std::string nul = "a\0b"s;
  struct Row {
    const char* name;
    std::string command;
    json args;
    // nullopt means the call must succeed.
    std::optional<std::string> refused_key;
  };
  const Row rows[] = {
      {"plain path", "plugin:fs|echo", json{{"path", "/tmp/a"}}, std::nullopt},
      {"path", "plugin:fs|echo", json{{"path", nul}}, "path"},
      {"nested in a list", "plugin:fs|echo", json{{"options", {{"filters", {{{"name", nul}}}}}}}, "options"},
      {"object key", "plugin:fs|echo", json{{"options", {{nul, 1}}}}, "options"},
      {"event payload passes", "plugin:event|echo", json{{"event", "e"}, {"payload", nul}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = call(built, row.command, row.args);
    if (!row.refused_key) {
      EXPECT_TRUE(got) << got.error();
    } else {
      EXPECT_EQ(got, Result<json>(fail("invalid args `" + *row.refused_key +
                                       "` for command `echo`: a string holding a NUL byte")));
    }
  }
}

// Records "name:window" whenever page_gone reaches it, into a shared vector that must outlive the
// component.
class GoneRecorder : public FakeComponent {
 public:
  GoneRecorder(std::string name, std::vector<std::string>* gone) : FakeComponent(std::move(name)), gone_(gone) {}
  void page_gone(const std::string& window_label) override { gone_->push_back(name() + ":" + window_label); }

 private:
  std::vector<std::string>* gone_;
};

// The notifier calls every component's page_gone in the order they were added; it holds the app
// weakly, so after the app is destroyed a call reaches no component and the count stays at two.
TEST(Route, PageGoneReachesEveryComponentAndNothingOnceTheAppIsGone) {
  std::vector<std::string> gone;
  Builder b;
  b.component(std::make_unique<GoneRecorder>("fs", &gone));
  b.component(std::make_unique<GoneRecorder>("dialog", &gone));
  PageGoneFn notify;
  {
    auto built = build(std::move(b));
    notify = built.app.page_gone_notifier();
    notify("main");
    EXPECT_EQ(gone, (std::vector<std::string>{"fs:main", "dialog:main"}));
  }
  notify("main");  // held weakly: the application has gone
  EXPECT_EQ(gone.size(), 2u);
}

// With null grants every component command is refused by the ACL, even from a local page, while a
// plain name with no invoke handler is simply not found.
TEST(Route, WithoutGrantsNoComponentCommandIsAllowed) {
  Builder b;
  b.component(std::make_unique<FakeComponent>("fs"));
  auto built = build(std::move(b));
  EXPECT_EQ(call(built, "plugin:fs|echo"), Result<json>(fail("Command plugin:fs|echo not allowed by ACL")));
  EXPECT_EQ(call(built, "anything"), Result<json>(fail("Command anything not found")));
}

// The router also holds the app weakly: once the app has left its scope, a routed call is dropped
// and its responder callback never runs.
TEST(Route, CallsAreDroppedOnceTheAppIsGone) {
  auto backend = std::make_shared<HeadlessBackend>();
  RouteFn route;
  {
    Builder b;
    auto app = std::move(b).build(backend, AppContext{});
    ASSERT_TRUE(app);
    route = app->router();
  }
  bool answered = false;
  route(PageCall{"x", json::object(), "main", "", Responder([&](Result<json>) { answered = true; })});
  EXPECT_FALSE(answered);
}

// Eight threads race to answer one responder, odd ones resolving and even ones rejecting; exactly
// one call wins, the callback runs once, and answered() is true afterwards. Fifty rounds give the
// race more chances to go wrong.
TEST(Responder, AnswersExactlyOnceWhenManyThreadsRace) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> delivered{0};
    Responder r([&](Result<json>) { delivered++; });
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // resolve and reject each return whether this call was the one that delivered the answer.
        if (i % 2 ? r.resolve(i) : r.reject("no")) winners++;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(r.answered());
  }
}

// Events emitted through the app's sink from four threads reach both backend listeners in one
// identical order, and each thread's payloads 0 to 499 arrive in the order that thread emitted
// them.
TEST(Events, ReachEveryListenerInEmissionOrderFromAnyThread) {
  auto built = build(Builder{});
  std::vector<json> first, second;
  built.backend->listen([&](const std::string& e, const json& p) { first.push_back({e, p}); });
  built.backend->listen([&](const std::string& e, const json& p) { second.push_back({e, p}); });
  EventSinkPtr sink = built.app.handle().sink();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sink->emit("ev" + std::to_string(t), i));
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(first.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(first, second);
  std::vector<int> next(kThreads, 0);
  for (const auto& e : first) {
    // The thread index is the third character of "evN", which works only while kThreads is at most
    // ten.
    const int t = e[0].get<std::string>()[2] - '0';
    // next[t] is the payload expected for thread t's next event.
    EXPECT_EQ(e[1].get<int>(), next[t]++);
  }
}

}  // namespace
}  // namespace vantorel::platform
