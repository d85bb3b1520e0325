#pragma once
// The handler for the page's calls to the system's own commands.
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace vantorel::desktop {

// Matches the name exactly against the 24 commands. Known: moves the call
// into a new task on the runtime and returns true at once (the task answers
// it); unknown: returns false and leaves the call alone.
bool dispatch(platform::PageCall& call, const platform::AppHandle& app);

// The 24 names, in table order.
const std::vector<std::string_view>& command_names();

// Registers AppState (a fresh SessionManager) and installs the dispatcher as
// the builder's handler for page calls, in that order.
void install_bridge(platform::Builder& builder);

// The rejection of a session command when no AppState is registered.
std::string state_not_managed_text(std::string_view command);

}  // namespace vantorel::desktop
