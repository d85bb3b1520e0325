// The parts of the GTK components that need no window, and the grants as
// the compiled application context carries them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>

#include "app_context.hpp"
#include "fixtures/files.hpp"
#include "grants.hpp"
#include "components/fs_component.hpp"
#include "components/shell_open.hpp"
#include "gtk/components/builtins.hpp"
#include "gtk/components/dialog.hpp"
#include "gtk/components/drops.hpp"
#include "gtk/components/image_decoder.hpp"
#include "headless/headless_backend.hpp"

namespace vantorel::testing {
namespace {

// decode_image yields the width, the height and four RGBA bytes per pixel, so 32 × 32 × 4 = 4096
// bytes.
TEST(ImageDecoding, PngAndBadBytes) {
  const std::string png = read_file(VANTOREL_ICONS "/32x32.png");
  ASSERT_FALSE(png.empty());
  auto img = platform::gtk::components::decode_image(png);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 32u);
  EXPECT_EQ(img->rgba.size(), 32u * 32u * 4u);
  const std::string icns = read_file(VANTOREL_ICONS "/icon.icns");
  // The file must be longer than the 100-byte cut for the cut to truncate it.
  ASSERT_GT(icns.size(), 100u);
  // The loader's own text where it has one; a truncated ICNS ends without one.
  const struct {
    std::string bytes;
    std::string error;  // empty: whatever the loader says
  } bad[] = {
      {"", ""},
      {"not an image", ""},
      {png.substr(0, 40), ""},
      {icns.substr(0, 100), "unreadable image"},
  };
  // Only a truncated ICNS has a fixed error text. For the other inputs a non-empty error is
  // enough.
  for (const auto& c : bad) {
    auto r = platform::gtk::components::decode_image(c.bytes);
    ASSERT_FALSE(r) << c.bytes.size();
    if (c.error.empty())
      EXPECT_FALSE(r.error().empty()) << c.bytes.size();
    else
      EXPECT_EQ(r.error(), c.error) << c.bytes.size();
  }
}

// The context built for the real application must hold a GrantTable with the same list as
// page_grants. Dragging is allowed and closing is refused.
TEST(ApplicationContext, CarriesThePageGrants) {
  auto ctx = desktop::make_app_context();
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->grants);
  auto table = std::dynamic_pointer_cast<const platform::components::GrantTable>(ctx->grants);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->allowed_commands(), desktop::page_grants()->allowed_commands());
  EXPECT_TRUE(ctx->grants->allows("plugin:window|start_dragging", "main", "http://localhost:1420", true));
  EXPECT_FALSE(ctx->grants->allows("plugin:window|close", "main", "http://localhost:1420", true));
}

// Only file URIs are kept, percent-decoded ("%20" becomes a space) and in their order. Other
// schemes and malformed entries are dropped.
TEST(Drops, LocalFilesOfTheUriList) {
  using platform::gtk::components::dropped_paths;
  EXPECT_EQ(dropped_paths({"file:///tmp/a%20b.txt", "https://example.com/x", "file:///home/u/dir", "not a uri"}),
            (std::vector<std::string>{"/tmp/a b.txt", "/home/u/dir"}));
}

TEST(Drops, AddressesOtherThanLocalFilesAreBlankedInPlace) {
  struct Case {
    std::string data;
    bool netscape_url;
    std::string after;
  };
  // clang-format off
  const Case cases[] = {
      {"http://a/x\r\nfile:///tmp/f\r\n",  false, "           \nfile:///tmp/f\r\n"},
      {"#comment\r\nhttps://b\r\n",         false, "#comment\r\n          \n"},
      {"file:///a%20b\r\nFILE:///c\r\n",    false, "file:///a%20b\r\nFILE:///c\r\n"},
      {"  mailto:x@y  ",                    false, "              "},
      {"http://a/x\nA title",               true,  "          \nA title"},
      {"file:///a\nname",                   true,  "file:///a\nname"},
      {"",                                   false, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string data = c.data;
    const bool changed = platform::gtk::components::blank_addresses(data.data(), data.size(), c.netscape_url);
    EXPECT_EQ(data, c.after) << c.data;
    EXPECT_EQ(changed, c.data != c.after) << c.data;
  }
}

// There is no tray, and dialog, fs and shell come from separately added components.
TEST(GtkBuiltins, EveryGrantedComponentButTheTrayIsThere) {
  std::set<std::string> names;
  for (const auto& c : platform::gtk::components::gtk_builtin_components()) names.insert(c->name());
  EXPECT_EQ(names,
            (std::set<std::string>{"app", "event", "image", "menu", "path", "resources", "webview", "window"}));
}

// The components of the window, on the headless backend: nothing they are
// called with here reaches a window.
class WindowComponentsBackend final : public platform::HeadlessBackend {
 public:
  // This puts the GTK built-ins on the headless backend so their commands can be routed without a
  // display.
  std::vector<platform::ComponentPtr> builtin_components() override {
    return platform::gtk::components::gtk_builtin_components();
  }
};

TEST(ComponentCommands, EveryGrantedCommandIsKnownAndReadsItsArgumentsUnderItsName) {
  // The window component watches drops from its set-up on: the widget
  // signals exist once their class does, window or not.
  g_type_class_ref(GTK_TYPE_WIDGET);
  platform::Builder builder;
  builder.component(std::make_unique<platform::components::ShellOpenComponent>());
  builder.component(platform::gtk::components::make_dialog_component());
  builder.component(std::make_unique<platform::components::FsComponent>());
  platform::AppContext ctx;
  ctx.local_origins = {std::string(platform::kHeadlessOrigin)};
  ctx.grants = desktop::page_grants();
  auto backend = std::make_shared<WindowComponentsBackend>();
  // The application is built with the page grants, so every command below first passes the real
  // grant check.
  auto app = std::move(builder).build(backend, std::move(ctx));
  ASSERT_TRUE(app) << app.error();

  // The first argument any command reads, each mistyped: no dialog opens,
  // no window is looked for, no file is read.
  const json mistyped = {{"bytes", 5},   {"directory", 5}, {"event", 5}, {"kind", 5}, {"label", 5}, {"message", 5},
                         {"options", 5}, {"path", 5},      {"paths", 5}, {"rgba", 5}, {"rid", "x"}, {"x", "a"}};
  // The commands that read no argument: they only have to be known.
  const std::set<std::string> no_arguments = {"plugin:app|name",
                                              "plugin:app|version",
                                              "plugin:app|identifier",
                                              "plugin:app|bundle_type",
                                              "plugin:app|shell_version",
                                              "plugin:menu|create_default",
                                              "plugin:window|available_monitors",
                                              "plugin:window|primary_monitor",
                                              "plugin:window|cursor_position",
                                              "plugin:window|get_all_windows",
                                              "plugin:webview|get_all_webviews"};
  // Every granted command is sent the same mistyped object. The short name after the bar is what
  // error texts use.
  for (const auto& full : desktop::page_grants()->allowed_commands()) {
    if (full.starts_with("plugin:tray|")) continue;  // no such component on Linux
    const std::string command = full.substr(full.find('|') + 1);
    auto r = backend->invoke(full, mistyped).get();
    if (no_arguments.contains(full)) {
      // A command that reads nothing passes as long as it is not reported unknown, whether it
      // answers or fails for another reason.
      EXPECT_TRUE(r || r.error() != "Command " + command + " not found") << full;
      continue;
    }
    // Any other command must fail on the type of an argument before it does any work.
    ASSERT_FALSE(r) << full << " -> " << r->dump();
    bool named = false;
    // The error must name one of the mistyped keys and the short command. This shows the command
    // exists and reads its argument under that key.
    for (const auto& [key, value] : mistyped.items())
      named |= r.error().starts_with("invalid args `" + key + "` for command `" + command + "`: invalid type");
    EXPECT_TRUE(named) << full << " -> " << r.error();
  }
}

}  // namespace
}  // namespace vantorel::testing
