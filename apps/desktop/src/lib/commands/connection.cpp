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
Status whole_target(const ConnectionTarget& t, const std::optional<std::string>& password) {
  return whole_values({{"host", t.host},
                       {"username", t.username},
                       {"privateKey", t.key_path.value_or("")},
                       {"password", password.value_or("")}});
}

Reply open_connections(AppState& state, std::string session_id, ConnectionTarget target,
                       std::optional<std::string> password) {
  auto done = co_await state.session_manager.connect(std::move(session_id), std::move(target.host), target.port,
                                                     std::move(target.username), std::move(target.key_path),
                                                     std::move(password));
  if (!done) co_return fail(done.error());
  co_return json{{"success", true}};
}

}  // namespace

Reply ssh_connect(AppState& state, std::string session_id, json config) {
  log_line(fmt::format("{}ssh_connect: {}", kBackendTag, session_id));
  auto target = read_connection_target(config);
  if (!target) co_return fail(target.error());
  auto password = read_password(config);
  if (auto whole = whole_target(*target, password); !whole) co_return fail(whole.error());
  log_line(fmt::format("{}Connecting to host='{}' port={} user='{}'", kBackendTag, target->host, target->port,
                       target->username));
  co_return co_await open_connections(state, std::move(session_id), std::move(*target), std::move(password));
}

Reply sftp_connect(AppState& state, std::string session_id, json config) {
  log_line(fmt::format("{}sftp_connect: {}", kBackendTag, session_id));
  auto target = read_connection_target(config);
  if (!target) co_return fail(target.error());
  // Only an entry under exactly this id counts; "{id}_sftp" alone does not.
  if (co_await state.session_manager.has_session(session_id)) {
    log_line(fmt::format("{}SFTP will reuse existing SSH session: {}", kBackendTag, session_id));
    co_return json{{"success", true}};
  }
  auto password = read_password(config);
  if (auto whole = whole_target(*target, password); !whole) co_return fail(whole.error());
  co_return co_await open_connections(state, std::move(session_id), std::move(*target), std::move(password));
}

}  // namespace vantorel::desktop::commands
