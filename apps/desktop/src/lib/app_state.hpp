#pragma once
// The application's shared state, registered with the window shell at start.
#include "sessions/manager.hpp"

namespace vantorel::desktop {

struct AppState {
  sessions::SessionManager session_manager;
};

}  // namespace vantorel::desktop
