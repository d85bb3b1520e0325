/*
 * Records which thread is the main thread and posts work to GLib's default main context, one
 * heap-held function per idle source.
 */
#include "gtk/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace vantorel::platform::gtk {

namespace {
// A default id matches no thread, so on_main_thread() is false until mark_main_thread() runs.
std::atomic<std::thread::id> g_main_id{};

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// The destroy notify frees the function after it has run once.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  // Default priority, so the work runs among ordinary events rather than after them.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

}  // namespace vantorel::platform::gtk
