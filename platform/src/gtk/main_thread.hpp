#pragma once
// The one way onto the GTK main thread. Work posted here always runs on a
// later turn of the main loop, never inline, even when posted from the main
// thread itself (g_main_context_invoke would run it at once there).
#include <functional>

namespace vantorel::platform::gtk {

// Records the calling thread as the main thread.
void mark_main_thread();
bool on_main_thread();

// Queues fn for a later turn of the default main context.
void post_to_main(std::function<void()> fn);

}  // namespace vantorel::platform::gtk
