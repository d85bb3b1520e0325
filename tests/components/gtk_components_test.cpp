// The parts of the GTK components that need no window, and the grants as
// the compiled application context carries them.
#include <gtest/gtest.h>

#include <set>

#include "app_context.hpp"
#include "fixtures/files.hpp"
#include "grants.hpp"
#include "gtk/components/builtins.hpp"
#include "gtk/components/drops.hpp"
#include "gtk/components/image_decoder.hpp"

namespace vantorel::testing {
namespace {

TEST(ImageDecoding, PngAndBadBytes) {
  const std::string png = read_file(VANTOREL_ICONS "/32x32.png");
  ASSERT_FALSE(png.empty());
  auto img = platform::gtk::components::decode_image(png);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 32u);
  EXPECT_EQ(img->rgba.size(), 32u * 32u * 4u);
  const std::string icns = read_file(VANTOREL_ICONS "/icon.icns");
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
  for (const auto& c : bad) {
    auto r = platform::gtk::components::decode_image(c.bytes);
    ASSERT_FALSE(r) << c.bytes.size();
    if (c.error.empty())
      EXPECT_FALSE(r.error().empty()) << c.bytes.size();
    else
      EXPECT_EQ(r.error(), c.error) << c.bytes.size();
  }
}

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

TEST(GtkBuiltins, EveryGrantedComponentButTheTrayIsThere) {
  std::set<std::string> names;
  for (const auto& c : platform::gtk::components::gtk_builtin_components()) names.insert(c->name());
  EXPECT_EQ(names,
            (std::set<std::string>{"app", "event", "image", "menu", "path", "resources", "webview", "window"}));
}

}  // namespace
}  // namespace vantorel::testing
