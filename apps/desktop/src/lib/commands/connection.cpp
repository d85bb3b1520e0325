// ssh_connect and sftp_connect: read the page's connection config and open
// the session's connections through the registry.
#include <fmt/core.h>

#include "commands.hpp"
#include "config.hpp"
#include "base/log.hpp"
#include "base/whole_value.hpp"

namespace vantorel::desktop::commands {
namespace {

// Host, user, key file and password reach the resolver and libssh2 as C
// strings.
Status whole_info(const sessions::ConnectionInfo& info) {
  return whole_values({{"host", info.host},
                       {"username", info.username},
                       {"privateKey", info.key_path.value_or("")},
                       {"password", info.password.value_or("")}});
}

}  // namespace

Reply ssh_connect(AppState& state, std::string session_id, json config) {
  log_line(fmt::format("{}ssh_connect: {}", kBackendTag, session_id));
  auto info = read_connection_info(config);
  if (!info) co_return fail(info.error());
  if (auto whole = whole_info(*info); !whole) co_return fail(whole.error());
  log_line(fmt::format("{}Connecting to host='{}' port={} user='{}'", kBackendTag, info->host, info->port,
                       info->username));
  // Named: see blocking() (base/runtime.hpp).
  auto connecting = state.session_manager.connect(std::move(session_id), std::move(*info));
  co_return success(co_await std::move(connecting));
}

Reply sftp_connect(AppState& state, std::string session_id, json config) {
  log_line(fmt::format("{}sftp_connect: {}", kBackendTag, session_id));
  auto info = read_connection_info(config);
  if (!info) co_return fail(info.error());
  // Only an entry under exactly this id counts; "{id}_sftp" alone does not.
  if (co_await state.session_manager.has_session(session_id)) {
    log_line(fmt::format("{}SFTP will reuse existing SSH session: {}", kBackendTag, session_id));
    co_return success();
  }
  if (auto whole = whole_info(*info); !whole) co_return fail(whole.error());
  // Named: see blocking() (base/runtime.hpp).
  auto connecting = state.session_manager.connect(std::move(session_id), std::move(*info));
  co_return success(co_await std::move(connecting));
}

}  // namespace vantorel::desktop::commands
