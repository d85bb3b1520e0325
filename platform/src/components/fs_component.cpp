/*
 * Serves the "fs" commands: each path command reads "path", resolves it, checks it against the
 * application's FsScope, then runs its body on the blocking pool and answers from there. Bodies
 * open files through open_no_links, so no symbolic link is followed, and work on the descriptor
 * they got. Reading by lines spans calls: read_text_file_lines registers a LineReader in the
 * resource table and answers its id, and each read_text_file_lines_next call takes one line until
 * the reader is closed at end of file. Without setup's FsScopeState every path is refused.
 */
#include "components/fs_component.hpp"

#include <fmt/core.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/errors.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "components/call_args.hpp"
#include "components/command_table.hpp"
#include "components/fs_open.hpp"
#include "components/resources.hpp"

namespace vantorel::platform::components {

namespace fs = std::filesystem;

std::string forbidden_path_text(std::string_view path) { return fmt::format("forbidden path: {}", path); }

namespace {
// A type of its own gives the scope its own slot in the one-value-per-type state, and the shared
// pointer lets fs_scope hand the scope out.
struct FsScopeState {
  std::shared_ptr<FsScope> scope = std::make_shared<FsScope>();
};
}  // namespace

std::shared_ptr<FsScope> fs_scope(const AppHandle& app) {
  auto s = app.state<FsScopeState>();
  return s ? s->scope : nullptr;
}

Status FsComponent::setup(const AppHandle& app) {
  app.manage(FsScopeState{});
  resource_table(app);
  return {};
}

namespace {

// Reads a text file line by line for read_text_file_lines_next.
struct LineReader {
  // Serialises next_line calls on one reader, since each call runs on a pool thread.
  std::mutex m;
  // fclose runs when the last holder of the reader lets it go, after the resource id has been
  // closed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
  // Set once getline fails, so a call that still holds the reader does not read again.
  bool done = false;
};

std::unexpected<std::string> os_fail(int err) { return fail(os_error_text(err)); }

// A FIFO or device in a picked folder must not hold a pool thread for ever.
Result<unique_fd> open_for_reading(const fs::path& p) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the type checks below then
  // refuse anything but a regular file.
  auto fd = open_no_links(p, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return os_fail(fd.error());
  struct stat st = {};
  if (::fstat(fd->get(), &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  return std::move(*fd);
}

Result<std::string> read_whole_file(const fs::path& p) {
  auto fd = open_for_reading(p);
  if (!fd) return fail(fd.error());
  return read_all(fd->get());
}

using Body = Result<json> (*)(const fs::path& resolved, const CallArgs& args, const AppHandle& app);

Result<json> do_exists(const fs::path& p, const CallArgs&, const AppHandle&) {
  // O_PATH tests existence without needing read permission; a missing entry or a non-directory
  // along the way answers false, while any other error, such as ELOOP for a link, fails the call.
  auto fd = open_no_links(p, O_PATH);
  if (!fd && (fd.error() == ENOENT || fd.error() == ENOTDIR)) return json(false);
  if (!fd) return os_fail(fd.error());
  return json(true);
}

Result<json> do_mkdir(const fs::path& p, const CallArgs& args, const AppHandle&) {
  auto opts = args.object("options");
  if (!opts) return fail(opts.error());
  // Reads recursive from options, false when options or the flag is absent.
  auto recursive = opts->flag("recursive", false);
  if (!recursive) return fail(recursive.error());
  if (auto made = mkdir_no_links(p, *recursive); !made) return os_fail(made.error());
  return json(nullptr);
}

Result<json> do_read_dir(const fs::path& p, const CallArgs&, const AppHandle&) {
  auto fd = open_no_links(p, O_RDONLY | O_DIRECTORY);
  if (!fd) return os_fail(fd.error());
  // fdopendir takes the descriptor over only on success, so release comes after the check; on
  // failure fd still closes it.
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return os_fail(errno);
  fd->release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
  const int dfd = ::dirfd(dir);
  json out = json::array();
  while (true) {
    // Cleared before each readdir, since a null return means either the end of the directory or an
    // error, told apart only by errno.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return os_fail(errno);
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat self {
    }, target{};
    // The entry itself, with no link followed, decides isSymlink.
    const bool have_self = ::fstatat(dfd, e->d_name, &self, AT_SYMLINK_NOFOLLOW) == 0;
    // Only what a link points to is looked at, never opened.
    const bool have_target = ::fstatat(dfd, e->d_name, &target, 0) == 0;
    // A link's isDirectory and isFile describe its target, so a broken link reports false for
    // both; names that are not UTF-8 are converted lossily.
    out.push_back({{"name", utf8::lossy(name)},
                   {"isDirectory", have_target && S_ISDIR(target.st_mode)},
                   {"isFile", have_target && S_ISREG(target.st_mode)},
                   {"isSymlink", have_self && S_ISLNK(self.st_mode)}});
  }
  return out;
}

Result<json> do_read_file(const fs::path& p, const CallArgs&, const AppHandle&) {
  auto data = read_whole_file(p);
  if (!data) return fail(data.error());
  json bytes = json::array();
  // Each byte becomes one JSON number from 0 to 255, so the bytes of "hi\n" answer [104,105,10].
  bytes.get_ref<json::array_t&>().reserve(data->size());
  for (unsigned char c : *data) bytes.push_back(c);
  return bytes;
}

Result<json> do_read_text_file(const fs::path& p, const CallArgs&, const AppHandle&) {
  auto data = read_whole_file(p);
  if (!data) return fail(data.error());
  // The whole file must be valid UTF-8; nothing is replaced.
  if (!utf8::is_valid(*data)) return fail("stream did not contain valid UTF-8");
  return json(std::move(*data));
}

Result<json> do_read_lines(const fs::path& p, const CallArgs&, const AppHandle& app) {
  auto fd = open_for_reading(p);
  if (!fd) return fail(fd.error());
  auto reader = std::make_shared<LineReader>();
  // fdopen adopts the descriptor only on success; until release, fd still owns it and closes it on
  // failure.
  reader->file.reset(::fdopen(fd->get(), "rb"));
  if (!reader->file) return os_fail(errno);
  fd->release();
  // The answer is the reader's resource id, which read_text_file_lines_next takes as "rid".
  return json(resource_table(app)->add(reader));
}

Result<json> next_line(const CallArgs& args, const AppHandle& app) {
  auto rid = args.rid("rid");
  if (!rid) return fail(rid.error());
  auto table = resource_table(app);
  auto reader = table->get<LineReader>(*rid);
  if (!reader) return fail(fmt::format("resource id {} is invalid", *rid));
  std::lock_guard lk(reader->m);
  std::string line;
  char* buf = nullptr;
  std::size_t cap = 0;
  // getline allocates buf itself; once done is set, n is -1 without touching the file.
  const ssize_t n = reader->done ? -1 : ::getline(&buf, &cap, reader->file.get());
  if (n >= 0) line.assign(buf, static_cast<std::size_t>(n));
  std::free(buf);
  // Strips the newline first, and the carriage return below, so "abc\r\n" answers "abc".
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (n < 0) {
    // ferror tells a read error from end of file; either way the reader is marked done and its id
    // closed, so a later call with that id is refused as invalid.
    const bool failed = !reader->done && std::ferror(reader->file.get());
    reader->done = true;
    table->close(*rid);
    if (failed) return fail("failed to read the file");
    return json{{"done", true}, {"line", nullptr}};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Checked per line, so the lines before an invalid one have already been answered when it fails.
  if (!utf8::is_valid(line)) return fail("stream did not contain valid UTF-8");
  return json{{"done", false}, {"line", std::move(line)}};
}

// Runs `work` on the blocking pool, off the thread that delivers calls; a
// refused thread still answers the call.
template <class Work>
void answer_off_thread(const Responder& r, Work work) {
  // The job holds copies of the responder and the work, so it outlives the calling frame.
  auto queued = detach_blocking([r, work = std::move(work)] { r.answer(work()); });
  // A refused job rejects the call at once, so the call never goes unanswered.
  if (!queued) r.reject(queued.error());
}

// A command on the "path" argument, run only once the path is in the scope.
template <Body Fn>
void on_path(std::string_view command, PageCall& call, const AppHandle& app) {
  const Responder& r = call.responder;
  auto path = CallArgs(command, call.args).string("path");
  if (!path) return (void)r.reject(path.error());
  auto scope = fs_scope(app);
  // A missing scope or an empty resolution is refused like a path outside the scope.
  const fs::path resolved = FsScope::resolve(*path);
  // Checked and used in the same resolved form, and opened along it without
  // following links, so what runs is what was allowed.
  if (!scope || resolved.empty() || !scope->is_allowed(resolved)) return (void)r.reject(forbidden_path_text(*path));
  // call.args is moved into the job, so call must not be read after this; the command name is
  // copied because the string_view need not outlive the call.
  answer_off_thread(r, [name = std::string(command), resolved, args = std::move(call.args), app] {
    return Fn(resolved, CallArgs(name, args), app);
  });
}

void lines_next(std::string_view command, PageCall& call, const AppHandle& app) {
  answer_off_thread(call.responder, [name = std::string(command), args = std::move(call.args), app] {
    return next_line(CallArgs(name, args), app);
  });
}

using Start = void (*)(std::string_view command, PageCall& call, const AppHandle& app);

// Each row only starts its command; the answer comes later from the pool, so handle returns true
// as soon as a row exists.
const CommandTable<Start>& commands() {
  static const CommandTable<Start> t = {
      {"exists", on_path<do_exists>},
      {"mkdir", on_path<do_mkdir>},
      {"read_dir", on_path<do_read_dir>},
      {"read_file", on_path<do_read_file>},
      {"read_text_file", on_path<do_read_text_file>},
      {"read_text_file_lines", on_path<do_read_lines>},
      {"read_text_file_lines_next", lines_next},
  };
  return t;
}

}  // namespace

bool FsComponent::handle(const std::string& command, PageCall& call, const AppHandle& app) {
  const Start* start = commands().find(command);
  if (!start) return false;
  (*start)(command, call, app);
  return true;
}

}  // namespace vantorel::platform::components
