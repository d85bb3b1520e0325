// Remote commands and transfers: thin bodies over the registry's operations.
#include <fmt/core.h>

#include <string_view>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/whole_value.hpp"
#include "commands.hpp"

namespace vantorel::desktop::commands {
namespace {

// Long commands are cut in the diagnostic line, never inside a character.
constexpr std::size_t kPreviewBytes = 200;

}  // namespace

Reply ssh_execute_command(AppState& state, std::string session_id, std::string command) {
  std::string_view preview(command.data(), utf8::floor_char_boundary(command, kPreviewBytes));
  log_line(fmt::format("{}ssh_execute_command: {} -> {}", kBackendTag, session_id, preview));
  // The remote side runs it as a C string: a NUL would end it early.
  if (auto whole = whole_value("command", command); !whole) co_return fail(whole.error());
  auto result = co_await state.session_manager.execute_command(std::move(session_id), std::move(command));
  if (!result) co_return fail(result.error());
  co_return result->to_json();
}

Reply sftp_upload(AppHandle app, AppState& state, std::string session_id, std::string local_path,
                  std::string remote_path) {
  if (auto whole = whole_values({{"localPath", local_path}, {"remotePath", remote_path}}); !whole)
    co_return fail(whole.error());
  co_return success(co_await state.session_manager.sftp_upload(app.sink(), std::move(session_id),
                                                               std::move(local_path), std::move(remote_path)));
}

Reply sftp_download(AppHandle app, AppState& state, std::string session_id, std::string remote_path,
                    std::string local_path) {
  if (auto whole = whole_values({{"remotePath", remote_path}, {"localPath", local_path}}); !whole)
    co_return fail(whole.error());
  co_return success(co_await state.session_manager.sftp_download(app.sink(), std::move(session_id),
                                                                 std::move(remote_path), std::move(local_path)));
}

}  // namespace vantorel::desktop::commands
