#pragma once
// Owners for what GLib, GTK and WebKitGTK hand out: each kind is released by
// its own function, exactly once, when its owner goes.
#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

namespace vantorel::platform::gtk {

template <auto Release>
struct Releaser {
  void operator()(auto* p) const { Release(p); }
};

template <typename T, auto Release>
using GPtr = std::unique_ptr<T, Releaser<Release>>;

// One reference to a GObject: the application, a web view, its content
// manager and settings, a pixbuf, a menu model ...
template <typename T>
using GObjectPtr = GPtr<T, g_object_unref>;

using GTextPtr = GPtr<char, g_free>;        // text GLib allocated
using GStrvPtr = GPtr<char*, g_strfreev>;   // a null-terminated list of such texts
using GListPtr = GPtr<GList, g_list_free>;  // a list whose elements belong to others
using GBytesPtr = GPtr<GBytes, g_bytes_unref>;
using GUriPtr = GPtr<GUri, g_uri_unref>;

// The GError out-parameter of a GLib call, freed with the slot.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  // The error's message, or `fallback` when the call set none.
  std::string message_or(std::string_view fallback) const {
    return error_ ? std::string(error_->message) : std::string(fallback);
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace vantorel::platform::gtk
