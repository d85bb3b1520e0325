#pragma once
// The bodies of the page's 24 commands. The frame (dispatcher.cpp) has taken
// the state and decoded the arguments in table order before a body runs; a
// body's value is the JSON the page receives (null for the commands that
// answer null), or that JSON already written as text, its error the exact
// rejection text.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vantorel::desktop::commands {

using platform::AppHandle;
using Reply = Task<Result<json>>;
using TextReply = Task<Result<JsonText>>;

// {"success": true} once `done` succeeded, else its error.
inline Result<json> success(const Status& done = {}) {
  if (!done) return fail(done.error());
  return json{{"success", true}};
}

// connection.cpp
Reply ssh_connect(AppState& state, std::string session_id, json config);
Reply sftp_connect(AppState& state, std::string session_id, json config);

// shell.cpp
Reply ssh_open_shell(AppHandle app, AppState& state, std::string session_id, std::uint16_t cols, std::uint16_t rows);
Reply ssh_write(AppState& state, std::string session_id, std::string data);
Reply ssh_resize(AppState& state, std::string session_id, std::uint16_t cols, std::uint16_t rows);
Reply ssh_close_shell(AppState& state, std::string session_id);
Reply ssh_disconnect_all(AppState& state);

// remote_exec.cpp
Reply ssh_execute_command(AppState& state, std::string session_id, std::string command);
Reply sftp_upload(AppHandle app, AppState& state, std::string session_id, std::string local_path,
                  std::string remote_path);
Reply sftp_download(AppHandle app, AppState& state, std::string session_id, std::string remote_path,
                    std::string local_path);

// remote_files.cpp
TextReply sftp_list(AppState& state, std::string session_id, std::string path);
Reply sftp_rename(AppState& state, std::string session_id, std::string old_path, std::string new_path);
Reply sftp_delete_file(AppState& state, std::string session_id, std::string path);
Reply sftp_delete_directory(AppState& state, std::string session_id, std::string path);
Reply sftp_create_directory(AppState& state, std::string session_id, std::string path);

// ssh_tools.cpp
Reply check_ssh_installation();
Reply check_ssh_keys();
Reply generate_ssh_key(std::string key_type, std::optional<std::string> email);

// ai.cpp
Reply ai_chat_request(std::string provider, std::string key, std::string model, json messages,
                      std::optional<std::string> base_url);
Reply ai_list_models(std::string provider, std::string key, std::optional<std::string> base_url);
Reply ai_test_chat(std::string provider, std::string key, std::string model, std::optional<std::string> base_url);

// data_files.cpp
Reply export_data_to_file(std::string path, std::string data);
Reply read_data_from_file(std::string path);
Reply open_external_link(std::string url);

}  // namespace vantorel::desktop::commands
