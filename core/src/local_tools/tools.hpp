#pragma once
// The local SSH tools the page uses without a remote session: the client
// check, the user's default key files, key generation with ssh-keygen, and
// handing a link to the system's opener. Each runs its programs on the
// calling thread and waits for them, so callers use the blocking pool.
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vantorel::local_tools {

// {"installed", "path", "platform", "version"}, or {"error", "installed":
// false, "platform"} when `ssh` cannot be started. Never fails.
json check_ssh_installation();

// {"hasKeys", "keys", "sshDir"} for id_ed25519, id_rsa and id_ecdsa in
// ~/.ssh. Fails only without a home directory.
Result<json> check_ssh_keys();

// Makes ~/.ssh/id_{key_type} with ssh-keygen (no passphrase). A refused
// attempt (an existing key, a type with '/' or NUL, a comment with control
// characters, ssh-keygen's own refusal) is answered inside the object
// ("success": false, "error"); the call fails only when a prerequisite is
// missing.
Result<json> generate_ssh_key(const std::string& key_type, const std::optional<std::string>& email);

// The program that opens links with the system's default handler.
std::string default_link_opener();

// Runs `opener` with `url` as its only argument and waits for it; a url
// with a NUL byte is refused.
Status open_external_link(const std::string& url, const std::string& opener = default_link_opener());

}  // namespace vantorel::local_tools
