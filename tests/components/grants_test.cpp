// The compiled grants and the route's check of component calls.
#include <gtest/gtest.h>

#include <set>

#include "support.hpp"

namespace vantorel::testing {
namespace {

using platform::components::glob_match;

// The table lists the command names the page grants for each component. Each component and command
// pair is joined by plugin_command into the full name the grant table holds. The two sets are
// compared both ways, so an extra grant fails the test as surely as a missing one.
TEST(PageGrants, HoldExactlyTheDefaultSetsAndDragging) {
  // clang-format off
  const std::map<std::string, std::vector<std::string>> expected = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
              "read_text_file_lines_next"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "start_dragging", "theme", "title"}},
  };
  // clang-format on
  std::set<std::string> want;
  for (const auto& [component, commands] : expected)
    for (const auto& c : commands) want.insert(platform::components::plugin_command(component, c));
  // 102 is the sum of the list lengths: 7 app, 5 dialog, 4 event, 7 fs, 5 image, 22 menu, 8 path,
  // 1 resources, 1 shell, 11 tray, 4 webview and 27 window. A repeated name in the table would
  // shrink the set and fail here.
  ASSERT_EQ(want.size(), 102u);

  const auto grants = desktop::page_grants();
  const auto have = grants->allowed_commands();
  EXPECT_EQ(std::set<std::string>(have.begin(), have.end()), want);
  // The set comparison above hides duplicates, so the plain size of allowed_commands is checked as
  // well.
  EXPECT_EQ(have.size(), 102u);
  // The page grants carry no deny rules and no file-system scope of their own.
  EXPECT_EQ(grants->denied_count(), 0u);
  EXPECT_TRUE(grants->fs_scope_allow.empty());
  EXPECT_TRUE(grants->fs_scope_deny.empty());
  // Each granted command passes for the main window from the dev origin with the flag true. The
  // same command is refused from a foreign origin with the flag false.
  for (const auto& name : have) {
    EXPECT_TRUE(grants->allows(name, "main", "http://localhost:1420", true)) << name;
    EXPECT_FALSE(grants->allows(name, "main", "https://example.com", false)) << name;
  }
}

// Matching is anchored at both ends: "main" does not match "main2", and an empty pattern matches
// only empty text. A star takes any run of characters, including none ("m*n" matches "mn"). A
// question mark takes exactly one character. A backslash makes the star literal.
TEST(PageGrants, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "main", true},
      {"*", "", true},
      {"*", "any-other_label", true},
      {"main", "main", true},
      {"main", "main2", false},
      {"ma?n", "main", true},
      {"m*n", "mn", true},
      {"m*n", "mainx", false},
      {"*-win", "settings-win", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"", "", true},
      {"", "main", false},
  };
  // The streamed pattern and text name the failing case.
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// An ungranted command gets the ACL error before any component is looked up. The granted
// plugin:tray|new passes the check but finds no tray component here. A grant holds for any window
// label. Port 1421 counts as foreign, just like a remote origin. "plugin:nothing", which has no
// bar, is still refused by the ACL. A name without the plugin prefix skips the grants and fails at
// lookup.
TEST(ComponentRoute, AnswersOfTheGrantCheck) {
  ComponentApp app;
  struct Case {
    const char* command;
    const char* window;
    const char* origin;
    std::optional<std::string> error;  // none: the call passes the check and the component answers
  };
  // The table keeps pointers from c_str, so the string must outlive the loop below.
  const std::string local(platform::kHeadlessOrigin);
  const Case cases[] = {
      {"plugin:app|name", "main", local.c_str(), std::nullopt},
      {"plugin:app|name", "another-window", local.c_str(), std::nullopt},
      {"plugin:window|close", "main", local.c_str(), "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|set_title", "main", local.c_str(), "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|set_size", "main", local.c_str(), "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:fs|write_file", "main", local.c_str(), "Command plugin:fs|write_file not allowed by ACL"},
      {"plugin:fs|remove", "main", local.c_str(), "Command plugin:fs|remove not allowed by ACL"},
      {"plugin:fs|rename", "main", local.c_str(), "Command plugin:fs|rename not allowed by ACL"},
      {"plugin:shell|execute", "main", local.c_str(), "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:shell|spawn", "main", local.c_str(), "Command plugin:shell|spawn not allowed by ACL"},
      {"plugin:shell|kill", "main", local.c_str(), "Command plugin:shell|kill not allowed by ACL"},
      {"plugin:app|app_hide", "main", local.c_str(), "Command plugin:app|app_hide not allowed by ACL"},
      {"plugin:tray|new", "main", local.c_str(), "plugin tray not found"},
      {"plugin:tray|set_title", "main", local.c_str(), "plugin tray not found"},
      {"plugin:app|name", "main", "http://localhost:1421", "Command plugin:app|name not allowed by ACL"},
      {"plugin:app|name", "main", "https://example.com", "Command plugin:app|name not allowed by ACL"},
      {"plugin:nothing", "main", local.c_str(), "Command plugin:nothing not allowed by ACL"},
      {"no_such_command", "main", local.c_str(), "Command no_such_command not found"},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, json::object(), c.window, c.origin);
    // Refusals must match the expected text exactly, not merely fail.
    if (c.error) {
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error(), *c.error) << c.command << " from " << c.origin;
    } else {
      EXPECT_TRUE(r) << c.command << ": " << (r ? "" : r.error());
    }
  }
}

TEST(ComponentRoute, GrantedCommandMissingFromItsComponent) {
  // A table whose grant names a command the component lacks.
  platform::components::GrantTable table;
  table.allow("plugin:app|no_such_query");
  EXPECT_TRUE(table.allows("plugin:app|no_such_query", "main", "", true));
  platform::Builder builder;
  platform::AppContext ctx;
  ctx.local_origins = {std::string(platform::kHeadlessOrigin)};
  // The context gets its own shared copy of the table built above.
  ctx.grants = std::make_shared<platform::components::GrantTable>(table);
  auto backend = std::make_shared<ComponentBackend>();
  auto app = std::move(builder).build(backend, std::move(ctx));
  ASSERT_TRUE(app);
  // get blocks without a timeout, unlike ComponentApp::call.
  auto r = backend->invoke("plugin:app|no_such_query", json::object()).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command no_such_query not found");
}

// check_ssh_installation has no plugin prefix and appears in no grant. It still answers from any
// window label because the bridge installed in ComponentApp serves it.
TEST(ComponentRoute, SystemCommandsSkipTheGrantsFromAnyWindow) {
  ComponentApp app;
  for (const char* window : {"main", "other"}) {
    auto r = app.call("check_ssh_installation", json::object(), window);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->contains("installed"));
  }
}

// The values come from the context that ComponentApp sets. The context sets only major version 1,
// and the answer is "1.0.0". bundle_type answers null here.
TEST(AppComponent, AnswersTheApplicationsOwnValues) {
  ComponentApp app;
  const std::pair<const char*, json> cases[] = {
      {"plugin:app|name", "Vantorel"},
      {"plugin:app|version", "1.0.0"},
      {"plugin:app|identifier", "com.vantorel.desktop"},
      {"plugin:app|shell_version", std::string(platform::components::kShellVersion)},
      {"plugin:app|bundle_type", nullptr},
  };
  for (const auto& [cmd, want] : cases) {
    auto r = app.call(cmd);
    ASSERT_TRUE(r) << cmd << ": " << r.error();
    EXPECT_EQ(*r, want) << cmd;
  }
}

TEST(EventComponent, EmitReachesListenersAndNamesAreChecked) {
  ComponentApp app;
  std::vector<std::pair<std::string, json>> seen;
  // The mutex guards seen in case the listener runs on another thread than the test body.
  std::mutex m;
  app.backend().listen([&](const std::string& e, const json& p) {
    std::lock_guard lk(m);
    seen.emplace_back(e, p);
  });
  // listen answers with an unsigned id, which unlisten takes back under the key eventId.
  auto id = app.call("plugin:event|listen", {{"event", "ssh:terminal-data"}, {"handler", 7}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->is_number_unsigned());
  EXPECT_TRUE(app.call("plugin:event|unlisten", {{"event", "ssh:terminal-data"}, {"eventId", *id}}));
  // Slash and colon are accepted in event names, and the payload reaches the listener unchanged.
  ASSERT_TRUE(app.call("plugin:event|emit", {{"event", "page/saved"}, {"payload", {{"n", 1}}}}));
  ASSERT_TRUE(app.call("plugin:event|emit_to", {{"target", "main"}, {"event", "page:two"}, {"payload", 2}}));
  {
    std::lock_guard lk(m);
    // Only the two emits reach the backend's listener.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "page/saved");
    EXPECT_EQ(seen[0].second, json({{"n", 1}}));
    EXPECT_EQ(seen[1].first, "page:two");
  }
  // Empty names, spaces, dots and semicolons are all rejected with the same message prefix.
  for (const char* bad : {"", "with space", "dot.ted", "semi;colon"}) {
    auto r = app.call("plugin:event|emit", {{"event", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("Event name must include only"), std::string::npos);
  }
  auto missing = app.call("plugin:event|emit", json::object());
  ASSERT_FALSE(missing);
  // A missing argument is reported in the same "invalid args" form that a mistyped one uses.
  EXPECT_EQ(missing.error(), "invalid args `event` for command `emit`: command emit missing required key event");
}

}  // namespace
}  // namespace vantorel::testing
