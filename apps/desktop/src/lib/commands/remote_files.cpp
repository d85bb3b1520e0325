// The remote file commands: thin bodies over the registry's file operations.
// A path with a NUL byte is the session layer's to refuse, after the look-up.
#include <fmt/core.h>

#include "base/log.hpp"
#include "commands.hpp"

namespace vantorel::desktop::commands {
namespace {

// Both delete commands end here: the server's object decides the kind of removal.
Reply delete_path(AppState& state, std::string session_id, std::string path) {
  co_return success(co_await state.session_manager.sftp_delete(std::move(session_id), std::move(path)));
}

}  // namespace

// The answer is written out entry by entry while the listing is read, each
// entry as its tree writes it: a tree of the whole answer costs some twenty
// times its text. What the text holds counts against the listing's bound.
TextReply sftp_list(AppState& state, std::string session_id, std::string path) {
  // Written before the operation, so it shows also for a call that fails.
  log_line(fmt::format("{}sftp_list: {} {}", kBackendTag, session_id, path));
  JsonText answer;
  answer.append(R"({"files":[)");
  const std::size_t start = answer.size();
  auto write = [&answer, start](sessions::SftpEntry entry) -> Result<std::size_t> {
    const std::size_t before = answer.size();
    if (before != start) answer.append(",");
    answer.append(dump_json(entry.to_json()));
    return answer.size() - before;
  };
  auto listed = co_await state.session_manager.sftp_list_dir_each(std::move(session_id), std::move(path), write);
  if (!listed) co_return fail(listed.error());
  answer.append(R"(],"success":true})");
  co_return std::move(answer);
}

Reply sftp_rename(AppState& state, std::string session_id, std::string old_path, std::string new_path) {
  co_return success(
      co_await state.session_manager.sftp_rename(std::move(session_id), std::move(old_path), std::move(new_path)));
}

Reply sftp_delete_file(AppState& state, std::string session_id, std::string path) {
  return delete_path(state, std::move(session_id), std::move(path));
}

Reply sftp_delete_directory(AppState& state, std::string session_id, std::string path) {
  return delete_path(state, std::move(session_id), std::move(path));
}

Reply sftp_create_directory(AppState& state, std::string session_id, std::string path) {
  co_return success(co_await state.session_manager.sftp_create_dir(std::move(session_id), std::move(path)));
}

}  // namespace vantorel::desktop::commands
