// shell-open's address check and opening, the file-system scope and
// component, paths and images, through the route as the page calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "components/fs_scope.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "support.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using platform::components::FsScope;

// Writes a file, making its directories first.
void put_file(const fs::path& p, const std::string& text) {
  // Creates any missing parent directories first, so a file can go several levels deep in one
  // call.
  fs::create_directories(p.parent_path());
  write_file(p, text);
}

TEST(ShellOpen, AddressPattern) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://ab", true},
      // Word characters are Unicode ones, and any character but a line feed may follow.
      {"https://ü.example", true},
      {"https://例え.jp", true},
      {"mailto:ü@x.de", true},
      {"https://e\u0301x", true},        // a combining mark counts as a word character
      {"tel:\u0661\u0662\u0663", true},  // Arabic-Indic digits
      {"https://ab\rc", true},
      {"https://\u00a0x", false},  // a no-break space is none
      {"https://a\nb", false},
      {"https://\xff\xfe", false},  // not UTF-8 at all
      // No length overflows anything.
      {"https://" + std::string(30000, 'a'), true},
      {"https://a" + std::string(1 << 20, '/'), true},
      {"https://" + std::string(1 << 20, 'a'), true},
      {"https://a" + std::string(1 << 20, '\n'), false},
      {"https://" + std::string(1 << 20, '-'), false},
      {"http://example.com/path?q=1", true},
      {"https://a", false},  // one word character and nothing after it
      {"https://", false},
      {"mailto:ab", true},
      {"mailto:a@b", true},
      {"mailto:a", false},
      {"mailto:@example.com", false},
      {"tel:123", true},
      {"tel:+4912345", false},  // a leading plus is no word character
      {"/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"./run.sh", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"https://-x", false},
  };
  // Only the first 40 characters go into a failure message, since some cases are a megabyte long.
  for (const auto& c : cases)
    EXPECT_EQ(platform::components::openable_address(c.address), c.allowed) << c.address.substr(0, 40);
}

// A stand-in opener that records its arguments, so nothing opens on the test machine.
struct RecordingOpener {
  // Members initialize in declaration order, so dir exists before script and log are built from
  // its path.
  TempDir dir;
  fs::path script = fs::path(dir.path()) / "opener";
  fs::path log = fs::path(dir.path()) / "opened";
  RecordingOpener() {
    // The script appends each argument on its own line to the log, so a test reads back exactly
    // what was passed; owner_all makes it executable.
    put_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The opener runs as a separate process, so this polls up to about four seconds (200 times 20
  // ms) for the log, then waits 50 ms more so a write in progress can finish before reading.
  std::string wait_log() {
    for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_file(log);
  }
};

// The app is given the recording script as its opener; a successful open answers null and passes
// the address as the only argument. A tel: number with a leading plus and a file path fail the
// regex check quoted in the error, a "with" program other than the default is refused by name, and
// a missing or non-string path is an argument error.
TEST(ShellOpen, OpensAllowedAddressesAndRefusesTheRest) {
  RecordingOpener opener;
  ComponentApp app(opener.script.string());
  auto ok = app.call("plugin:shell|open", {{"path", "https://example.com/x"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, nullptr);
  EXPECT_EQ(opener.wait_log(), "https://example.com/x\n");

  const std::string refusal =
      "Scoped command argument at position 0 was found, but failed regex validation "
      "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";
  const std::pair<json, std::string> refused[] = {
      {{{"path", "tel:+15551234"}}, refusal},
      {{{"path", "/home/user/.ssh/id_rsa"}}, refusal},
      {{{"path", "https://example.com"}, {"with", "/bin/sh"}}, "unknown program /bin/sh"},
      {json::object(), "invalid args `path` for command `open`: command open missing required key path"},
      {{{"path", 5}}, "invalid args `path` for command `open`: invalid type: expected a string"},
  };
  for (const auto& [args, text] : refused) {
    auto r = app.call("plugin:shell|open", args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), text);
  }
}

// An opener that does not exist makes the open call fail with the OS text for ENOENT.
TEST(ShellOpen, AnOpenerThatCannotStartIsAnError) {
  ComponentApp app("/nonexistent/opener");
  auto r = app.call("plugin:shell|open", {{"path", "https://example.com"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Checks only that the page script mentions blank-target links, the shell open command and
// preventDefault.
TEST(ShellOpen, ClickScriptSendsOnlyBlankTargetLinks) {
  const std::string script = platform::components::ShellOpenComponent().init_script();
  EXPECT_NE(script.find("_blank"), std::string::npos);
  EXPECT_NE(script.find("plugin:shell|open"), std::string::npos);
  EXPECT_NE(script.find("preventDefault"), std::string::npos);
}

// A recursive scope allows its directory and everything below, even paths not yet created; a flat
// one allows the directory and its direct entries only; a file scope allows that one file. ".."
// and links are resolved before judging, so a link in the pick leading outside is refused, as is a
// sibling whose name merely starts with "picked". Relative paths, the empty path and an empty
// scope allow nothing.
TEST(FsScopeCheck, PickedPathsOnly) {
  TempDir t;
  const fs::path picked = fs::path(t.path()) / "picked";
  const fs::path outside = fs::path(t.path()) / "outside";
  put_file(picked / "a.txt", "a");
  put_file(picked / "sub" / "deep.txt", "d");
  put_file(outside / "secret.txt", "s");
  put_file(fs::path(t.path()) / "file.txt", "f");
  // A directory link from inside the pick to outside shows that paths are judged by where they
  // lead, not by their text.
  fs::create_symlink(outside, picked / "link-out");
  fs::create_symlink(outside / "secret.txt", picked / "secret-link");

  FsScope recursive;
  recursive.allow_directory(picked, true);
  FsScope flat;
  flat.allow_directory(picked, false);
  FsScope file;
  file.allow_file(fs::path(t.path()) / "file.txt");

  struct Case {
    const FsScope* scope;
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {&recursive, picked, true},
      {&recursive, picked / "a.txt", true},
      {&recursive, picked / "sub" / "deep.txt", true},
      {&recursive, picked / "sub" / ".." / "a.txt", true},
      {&recursive, picked / "not-yet" / "new", true},
      {&recursive, picked / ".." / "outside" / "secret.txt", false},
      {&recursive, picked / "sub" / ".." / ".." / "outside", false},
      {&recursive, picked / "link-out" / "secret.txt", false},
      {&recursive, picked / "secret-link", false},
      {&recursive, fs::path(t.path()) / "picked-sibling", false},
      {&recursive, fs::path(t.path()), false},
      {&recursive, "relative/path", false},
      {&flat, picked, true},
      {&flat, picked / "a.txt", true},
      {&flat, picked / "sub", true},
      {&flat, picked / "sub" / "deep.txt", false},
      {&file, fs::path(t.path()) / "file.txt", true},
      {&file, fs::path(t.path()) / "." / "file.txt", true},
      {&file, fs::path(t.path()) / "file.txt" / "x", false},
      {&file, fs::path(t.path()) / "other.txt", false},
  };
  // The path is printed with each failing case.
  for (const auto& c : cases) EXPECT_EQ(c.scope->is_allowed(c.path), c.allowed) << c.path;
  EXPECT_FALSE(FsScope().is_allowed(picked));
  EXPECT_FALSE(recursive.is_allowed(""));
}

// Every path is refused until the scope allows it, including a file under HOME. Afterwards, text
// comes back with line endings untouched, bytes come back as numbers, invalid UTF-8 and missing
// files fail, read_dir lists all four entries, and mkdir refuses an existing directory without
// recursive and a path escaping through "..".
TEST(FsComponent, RefusedUntilPickedThenReads) {
  TempDir t;
  const fs::path dir = fs::path(t.path()) / "notes";
  put_file(dir / "today.txt", "line one\r\nline two\nlast");
  // The explicit length 3 keeps the leading NUL byte; without it the string would stop there and
  // be empty.
  put_file(dir / "bin.dat", std::string("\x00\xff\x7f", 3));
  // Holds bytes that are not valid UTF-8, which read_text_file below must refuse.
  put_file(dir / "bad.txt", "ok\xc3(");
  fs::create_directories(dir / "inner");
  ComponentApp app;

  const std::string file = (dir / "today.txt").string();
  auto before = app.call("plugin:fs|read_text_file", {{"path", file}});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "forbidden path: " + file);
  // Falls back to /root when HOME is unset, so the path is absolute either way.
  const std::string home_file = (fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ".profile").string();
  auto home = app.call("plugin:fs|exists", {{"path", home_file}});
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error(), "forbidden path: " + home_file);

  // fs_scope gives the scope the component checks, so widening it here applies to the calls that
  // follow.
  platform::components::fs_scope(app.handle())->allow_directory(dir, true);

  auto text = app.call("plugin:fs|read_text_file", {{"path", file}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "line one\r\nline two\nlast");
  auto bytes = app.call("plugin:fs|read_file", {{"path", (dir / "bin.dat").string()}});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, json::array({0, 255, 127}));
  auto bad = app.call("plugin:fs|read_text_file", {{"path", (dir / "bad.txt").string()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
  auto missing = app.call("plugin:fs|read_file", {{"path", (dir / "none").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // value_or turns a failed call into null, so the comparison fails instead of throwing.
  EXPECT_EQ(app.call("plugin:fs|exists", {{"path", file}}).value_or(json()), true);
  EXPECT_EQ(app.call("plugin:fs|exists", {{"path", (dir / "none").string()}}).value_or(json()), false);

  auto listing = app.call("plugin:fs|read_dir", {{"path", dir.string()}});
  ASSERT_TRUE(listing) << listing.error();
  std::map<std::string, json> by_name;
  // Keyed by name, since the listing's order is not asserted.
  for (const auto& e : *listing) by_name[e["name"]] = e;
  // today.txt, bin.dat, bad.txt and the inner directory.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["inner"]["isDirectory"], true);
  EXPECT_EQ(by_name["today.txt"]["isFile"], true);

  ASSERT_TRUE(
      app.call("plugin:fs|mkdir", {{"path", (dir / "a" / "b").string()}, {"options", {{"recursive", true}}}}));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  // Without recursive, mkdir on an existing directory fails with the OS text for EEXIST.
  auto again = app.call("plugin:fs|mkdir", {{"path", (dir / "a").string()}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  const std::string escape = (dir / ".." / "escaped").string();
  auto out = app.call("plugin:fs|mkdir", {{"path", escape}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "forbidden path: " + escape);
  // The refused mkdir created nothing outside the pick.
  EXPECT_FALSE(fs::exists(fs::path(t.path()) / "escaped"));

  // Line by line, then the reader is gone.
  auto rid = app.call("plugin:fs|read_text_file_lines", {{"path", file}});
  ASSERT_TRUE(rid) << rid.error();
  std::vector<json> lines;
  // Capped at five calls so a reader that never reports done cannot loop for ever; three lines and
  // a done marker are expected.
  for (int i = 0; i < 5; ++i) {
    auto next = app.call("plugin:fs|read_text_file_lines_next", {{"rid", *rid}});
    ASSERT_TRUE(next) << next.error();
    lines.push_back(*next);
    if ((*next)["done"] == true) break;
  }
  ASSERT_EQ(lines.size(), 4u);
  // The "\r\n" ending is removed, and "last", with no line ending at all, still comes back as a
  // line.
  EXPECT_EQ(lines[0]["line"], "line one");
  EXPECT_EQ(lines[1]["line"], "line two");
  EXPECT_EQ(lines[2]["line"], "last");
  EXPECT_EQ(lines[3], json({{"done", true}, {"line", nullptr}}));
  auto closed = app.call("plugin:fs|read_text_file_lines_next", {{"rid", *rid}});
  ASSERT_FALSE(closed);
  // After done the reader is gone, and the error quotes the id as an unsigned 32-bit number.
  EXPECT_EQ(closed.error(), fmt::format("resource id {} is invalid", rid->get<std::uint32_t>()));
}

// plugin:resources|close drops the reader: a later next call fails, and closing the same id again
// fails too.
TEST(FsComponent, ResourcesCloseAReader) {
  TempDir t;
  put_file(fs::path(t.path()) / "f.txt", "x\ny\n");
  ComponentApp app;
  platform::components::fs_scope(app.handle())->allow_file(fs::path(t.path()) / "f.txt");
  auto rid = app.call("plugin:fs|read_text_file_lines", {{"path", (fs::path(t.path()) / "f.txt").string()}});
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_TRUE(app.call("plugin:resources|close", {{"rid", *rid}}));
  EXPECT_FALSE(app.call("plugin:fs|read_text_file_lines_next", {{"rid", *rid}}));
  EXPECT_FALSE(app.call("plugin:resources|close", {{"rid", *rid}}));
}

// With XDG_CONFIG_HOME set to /cfg, appConfig resolves below it under the app's identifier, and a
// relative path given with it is normalized first. join restarts at an absolute part, extname
// gives only the last extension, normalize of "" is ".", and resolve folds "..".
TEST(PathComponent, Answers) {
  ComponentApp app;
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  struct Case {
    const char* command;
    json args;
    Result<json> want;
  };
  const Case cases[] = {
      {"basename", {{"path", "/a/b/c.txt"}}, json("c.txt")},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, json("c")},
      {"basename", {{"path", "/a/b/"}}, json("b")},
      {"dirname", {{"path", "/a/b/c.txt"}}, json("/a/b")},
      {"dirname", {{"path", "/"}}, fail("Path does not have a parent")},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, json("gz")},
      {"extname", {{"path", "/a/b/c"}}, fail("Path does not have an extension")},
      {"is_absolute", {{"path", "/a"}}, json(true)},
      {"is_absolute", {{"path", "a/b"}}, json(false)},
      {"join", {{"paths", {"/a", "b", "c.txt"}}}, json("/a/b/c.txt")},
      {"join", {{"paths", {"/a", "/b"}}}, json("/b")},
      {"normalize", {{"path", "/a/./b/../c"}}, json("/a/c")},
      {"normalize", {{"path", ""}}, json(".")},
      {"resolve", {{"paths", {"/a", "b", "..", "c"}}}, json("/a/c")},
      {"resolve_directory", {{"directory", "appConfig"}}, json("/cfg/com.vantorel.desktop")},
      {"resolve_directory",
       {{"directory", "appConfig"}, {"path", "x/../y.json"}},
       json("/cfg/com.vantorel.desktop/y.json")},
      {"resolve_directory", {{"directory", "nowhere"}}, fail("unknown directory nowhere")},
      {"join",
       {{"paths", "/a"}},
       fail("invalid args `paths` for command `join`: invalid type: expected a list of strings")},
  };
  for (const auto& c : cases) {
    auto r = app.call(std::string("plugin:path|") + c.command, c.args);
    EXPECT_EQ(r, c.want) << c.command << " " << c.args << " -> " << (r ? r->dump() : r.error());
  }
  ::unsetenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is unset again first; a relative resolve starts from the current directory.
  auto rel = app.call("plugin:path|resolve", {{"paths", {"x"}}});
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (fs::current_path() / "x").string());
}

// image new needs width times height times 4 bytes of RGBA, so 2x1 takes 8 and three are refused
// with both counts named. It answers a resource id that size and rgba read, and after
// resources|close the id is unknown.
TEST(ImageComponent, RgbaImagesByResourceId) {
  ComponentApp app;
  auto rid = app.call("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(app.call("plugin:image|size", {{"rid", *rid}}).value_or(json()), json({{"height", 1}, {"width", 2}}));
  EXPECT_EQ(app.call("plugin:image|rgba", {{"rid", *rid}}).value_or(json()), json({1, 2, 3, 4, 5, 6, 7, 8}));
  auto wrong = app.call("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "expected 8 bytes of RGBA for 2x1, got 3");
  ASSERT_TRUE(app.call("plugin:resources|close", {{"rid", *rid}}));
  EXPECT_FALSE(app.call("plugin:image|size", {{"rid", *rid}}));
}

}  // namespace
}  // namespace vantorel::testing
