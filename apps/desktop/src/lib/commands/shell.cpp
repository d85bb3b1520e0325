// The shell commands: thin frames around the registry's shell operations.
// Terminal output reaches the page as "ssh:terminal-data" events, not here.
#include <fmt/core.h>

#include "base/log.hpp"
#include "commands.hpp"

namespace vantorel::desktop::commands {

// The id is logged before it is moved into open_shell. The result is wrapped in success() as it
// is, with no failure branch here.
Reply ssh_open_shell(AppHandle app, AppState& state, std::string session_id, std::uint16_t cols, std::uint16_t rows) {
  log_line(fmt::format("{}ssh_open_shell: {} ({}x{})", kBackendTag, session_id, cols, rows));
  auto opened = co_await state.session_manager.open_shell(app.sink(), std::move(session_id), cols, rows);
  co_return success(opened);
}

Reply ssh_write(AppState& state, std::string session_id, std::string data) {
  auto written = co_await state.session_manager.write_shell(std::move(session_id), std::move(data));
  // A failed write rejects with the registry's error text. A successful one answers JSON null.
  if (!written) co_return fail(written.error());
  co_return json(nullptr);
}

// resize_shell's result is discarded, so this answers null whatever it reports.
Reply ssh_resize(AppState& state, std::string session_id, std::uint16_t cols, std::uint16_t rows) {
  (void)co_await state.session_manager.resize_shell(std::move(session_id), cols, rows);
  co_return json(nullptr);
}

// close_shell's result is discarded as well, so this still answers success() for an id that does
// not exist.
Reply ssh_close_shell(AppState& state, std::string session_id) {
  log_line(fmt::format("{}ssh_close_shell: {}", kBackendTag, session_id));
  (void)co_await state.session_manager.close_shell(std::move(session_id));
  co_return success();
}

// The null answer is sent only after disconnect_all has completed.
Reply ssh_disconnect_all(AppState& state) {
  log_line("[Bridge] ssh_disconnect_all: disconnecting all sessions");
  co_await state.session_manager.disconnect_all();
  co_return json(nullptr);
}

}  // namespace vantorel::desktop::commands
