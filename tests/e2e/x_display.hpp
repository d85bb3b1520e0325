#pragma once
// A private Xvfb display for one test, and what the tests ask the X server
// about the application's window.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantorel::testing {

struct WindowInfo {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
  std::string title;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

class XDisplay {
 public:
  // Starts Xvfb on a display number it picks itself (-displayfd).
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Stops the server now (programs that end with _Exit skip the destructor).
  void stop();

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // The first top-level window titled `title`, once it is mapped.
  std::optional<WindowInfo> wait_for_window(const std::string& title, std::chrono::milliseconds timeout) const;
  // Every mapped window titled `title` right now.
  int count_windows(const std::string& title) const;
  // The colour of one pixel of a window (its contents as drawn).
  std::optional<Rgb> pixel(unsigned long window, int x, int y) const;
  // What the window manager's close button sends: WM_DELETE_WINDOW.
  void request_close(unsigned long window) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace vantorel::testing
