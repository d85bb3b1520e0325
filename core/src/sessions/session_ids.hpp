#pragma once
// How the page's session ids name registry entries. A connection under `id`
// may have a second, dedicated SFTP connection beside it; lookups that miss
// fall back as below.
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::sessions::session_ids {

// The entry connection-info lookups fall back to when `id` is not registered.
inline constexpr std::string_view kMainConnection = "main-connection";

// The dedicated SFTP connection of `id`: "{id}_sftp".
inline std::string sftp_id(std::string_view id) { return std::string(id) + "_sftp"; }

// A remote command under "{id}_aux" falls back to the connection `id`; other
// ids have no fallback.
inline std::optional<std::string_view> aux_base(std::string_view id) {
  constexpr std::string_view kAuxSuffix = "_aux";
  if (!id.ends_with(kAuxSuffix)) return std::nullopt;
  return id.substr(0, id.size() - kAuxSuffix.size());
}

}  // namespace vantorel::sessions::session_ids
