/*
 * Starts a private Xvfb server that picks its own display number and reports it through a pipe,
 * then answers tests about the windows on it. Each query opens its own Xlib connection through
 * Connection, which closes it on every return or throw, so no connection is shared between calls.
 * Window lookups walk the whole tree below the root and keep viewable windows whose title matches,
 * reading _NET_WM_NAME before WM_NAME. stop() kills and reaps the server once, and the destructor
 * calls it.
 */
#include "x_display.hpp"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vantorel::testing {

namespace {

struct Connection {
  explicit Connection(const std::string& name) : d(XOpenDisplay(name.c_str())) {
    if (!d) throw std::runtime_error("cannot open X display " + name);
  }
  ~Connection() { XCloseDisplay(d); }
  Display* d;
};

// Reads up to 1024 32-bit units of the UTF-8 _NET_WM_NAME; when that fails it falls back to
// WM_NAME, and a window with neither gives an empty title.
std::string title_of(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// Walks the tree below the root; GTK's frame-less windows are the root's children.
void each_window(Display* d, Window w, const std::function<void(Window)>& fn) {
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
  // Depth-first: fn sees each child before that child's own descendants.
  for (unsigned i = 0; i < n; ++i) {
    fn(kids[i]);
    each_window(d, kids[i], fn);
  }
  if (kids) XFree(kids);
}

std::vector<WindowInfo> windows_titled(Display* d, const std::string& title) {
  std::vector<WindowInfo> out;
  each_window(d, DefaultRootWindow(d), [&](Window w) {
    XWindowAttributes a;
    // IsViewable skips unmapped windows and those with an unmapped ancestor.
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return;
    if (title_of(d, w) != title) return;
    out.push_back({w, a.width, a.height, title});
  });
  return out;
}

}  // namespace

// Xvfb writes the display number and a newline to the pipe's write end given by -displayfd; the
// child closes the read end and gets /dev/null for its standard streams.
XDisplay::XDisplay() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> argv{"Xvfb",         "-displayfd", fd_text, "-screen", "0",
                                "1600x1200x24", "-nolisten",  "tcp",   "-noreset"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so read() hits end of file if Xvfb exits without writing,
  // instead of waiting forever on a writer the parent itself holds.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  // Collects characters up to the newline, e.g. "99" becomes ":99"; nothing read means the server
  // never reported a display.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb reported no display");
  name_ = ":" + number;
}

XDisplay::~XDisplay() { stop(); }

void XDisplay::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    // Resetting pid_ makes a second stop(), such as the destructor's, do nothing.
    pid_ = -1;
  }
}

std::optional<WindowInfo> XDisplay::wait_for_window(const std::string& title,
                                                    std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  Connection c(name_);
  // Polls every 50 ms on one connection until a match or the deadline.
  while (std::chrono::steady_clock::now() < until) {
    auto found = windows_titled(c.d, title);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

int XDisplay::count_windows(const std::string& title) const {
  Connection c(name_);
  return static_cast<int>(windows_titled(c.d, title).size());
}

std::optional<Rgb> XDisplay::pixel(unsigned long window, int x, int y) const {
  Connection c(name_);
  XImage* img = XGetImage(c.d, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  const unsigned long p = XGetPixel(img, 0, 0);
  // The masks and shifts read the 24-bit screen started above, with red, green and blue in bits
  // 16, 8 and 0.
  Rgb out{static_cast<int>((p & img->red_mask) >> 16), static_cast<int>((p & img->green_mask) >> 8),
          static_cast<int>(p & img->blue_mask)};
  XDestroyImage(img);
  return out;
}

void XDisplay::request_close(unsigned long window) const {
  Connection c(name_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(c.d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(c.d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // Sent straight to the window with no event mask; XFlush gets it out before the connection
  // closes.
  XSendEvent(c.d, window, False, NoEventMask, &ev);
  XFlush(c.d);
}

}  // namespace vantorel::testing
