/*
 * Maps the page's command names to command bodies and runs each call as a task on the app's
 * runtime. Each table() entry pairs a body with what it takes from the shell and with its argument
 * specs. entry() wraps that pair in a Start closure that spawns command_task, and index() builds a
 * name lookup over the table once. dispatch finds and invokes the Start. command_task fetches
 * AppState, reads the arguments, runs the body, turns exceptions into failures and answers once.
 * install_bridge must run on the builder so that AppState is registered.
 */
#include "dispatcher.hpp"

#include <fmt/core.h>

#include <functional>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "app_state.hpp"
#include "args.hpp"
#include "commands.hpp"

namespace vantorel::desktop {
namespace {

using platform::AppHandle;
using platform::PageCall;

// What a command takes from the window shell before its arguments.
enum class Needs { nothing, state, handle_and_state };

// The frame of every command: state, arguments in table order (the first
// failure ends the call before the body runs), body, one answer.
template <auto Body, Needs N, class... Specs>
Task<void> command_task(std::string_view name, PageCall call, AppHandle app, std::tuple<Specs...> specs) {
  // Every path below ends in exactly one reject, answer or answer_text on this responder.
  const platform::Responder responder = call.responder;
  std::shared_ptr<AppState> state;
  if constexpr (N != Needs::nothing) {
    state = app.state<AppState>();
    // Only commands that need state check it, and a missing AppState rejects the call before any
    // argument is read.
    if (!state) {
      responder.reject(state_not_managed_text(name));
      co_return;
    }
  }
  ArgReader reader(name, call.args);
  std::optional<std::string> error;
  auto take = [&](const auto& spec) {
    using V = typename std::decay_t<decltype(spec)>::value_type;
    // After the first failure the remaining specs are not read. They yield default values only so
    // that the tuple can still be built.
    if (error) return V{};
    auto v = spec.read(reader);
    if (!v) {
      // The error kept is that of the first failing key. For example, ssh_open_shell with a bad
      // "cols" reads sessionId, fails on cols, skips rows and is rejected with the cols error.
      error = std::move(v.error());
      return V{};
    }
    return std::move(*v);
  };
  // A braced list evaluates left to right: keys are read in table order.
  auto args =
      std::apply([&](const auto&... s) { return std::tuple<typename Specs::value_type...>{take(s)...}; }, specs);
  if (error) {
    responder.reject(std::move(*error));
    co_return;
  }
  // Named: see blocking() (base/runtime.hpp).
  auto start_body = [&](auto&... a) {
    if constexpr (N == Needs::handle_and_state)
      return Body(app, *state, std::move(a)...);
    else if constexpr (N == Needs::state)
      return Body(*state, std::move(a)...);
    else
      return Body(std::move(a)...);
  };
  // A body answers a JSON value (commands::Reply) or text it wrote itself
  // (commands::TextReply).
  using BodyTask = decltype(std::apply(start_body, args));
  // This starting failure with empty text is overwritten on every path below.
  typename BodyTask::value_type out = fail(std::string());
  // Exceptions thrown while starting or awaiting the body become a rejection that names the
  // command, such as "Command ssh_write failed: ...". Any other thrown type gives no detail.
  try {
    BodyTask body = std::apply(start_body, args);
    out = co_await std::move(body);
  } catch (const std::exception& e) {
    out = fail(fmt::format("Command {} failed: {}", name, e.what()));
  } catch (...) {
    out = fail(fmt::format("Command {} failed", name));
  }
  // Chosen at compile time from the body's return type.
  if constexpr (std::is_same_v<BodyTask, commands::TextReply>)
    responder.answer_text(std::move(out));
  else
    responder.answer(std::move(out));
}

using Start = std::function<void(PageCall&, const AppHandle&)>;

template <auto Body, Needs N, class... Specs>
std::pair<std::string_view, Start> entry(std::string_view name, Specs... specs) {
  // Each call spawns a task that gets its own copy of the specs, and the caller's PageCall is
  // moved from.
  return {name, [name, specs = std::make_tuple(specs...)](PageCall& call, const AppHandle& app) {
            app.runtime().spawn(command_task<Body, N>(name, std::move(call), app, specs));
          }};
}

const std::vector<std::pair<std::string_view, Start>>& table() {
  using namespace commands;
  using N = Needs;
  // A function-local static, so it is built once, on first use. Its order is the order that
  // command_names reports.
  static const std::vector<std::pair<std::string_view, Start>> t = {
      entry<ssh_connect, N::state>("ssh_connect", Str{"sessionId"}, Any{"config"}),
      entry<sftp_connect, N::state>("sftp_connect", Str{"sessionId"}, Any{"config"}),
      entry<ssh_open_shell, N::handle_and_state>("ssh_open_shell", Str{"sessionId"}, U16{"cols"}, U16{"rows"}),
      entry<ssh_write, N::state>("ssh_write", Str{"sessionId"}, Str{"data"}),
      entry<ssh_resize, N::state>("ssh_resize", Str{"sessionId"}, U16{"cols"}, U16{"rows"}),
      entry<ssh_close_shell, N::state>("ssh_close_shell", Str{"sessionId"}),
      entry<ssh_disconnect_all, N::state>("ssh_disconnect_all"),
      entry<ssh_execute_command, N::state>("ssh_execute_command", Str{"sessionId"}, Str{"command"}),
      entry<sftp_list, N::state>("sftp_list", Str{"sessionId"}, Str{"path"}),
      entry<sftp_upload, N::handle_and_state>("sftp_upload", Str{"sessionId"}, Str{"localPath"}, Str{"remotePath"}),
      entry<sftp_download, N::handle_and_state>("sftp_download", Str{"sessionId"}, Str{"remotePath"},
                                                Str{"localPath"}),
      entry<sftp_rename, N::state>("sftp_rename", Str{"sessionId"}, Str{"oldPath"}, Str{"newPath"}),
      entry<sftp_delete_file, N::state>("sftp_delete_file", Str{"sessionId"}, Str{"path"}),
      entry<sftp_delete_directory, N::state>("sftp_delete_directory", Str{"sessionId"}, Str{"path"}),
      entry<sftp_create_directory, N::state>("sftp_create_directory", Str{"sessionId"}, Str{"path"}),
      entry<check_ssh_installation, N::nothing>("check_ssh_installation"),
      entry<check_ssh_keys, N::nothing>("check_ssh_keys"),
      entry<generate_ssh_key, N::nothing>("generate_ssh_key", Str{"keyType"}, OptStr{"email"}),
      entry<ai_chat_request, N::nothing>("ai_chat_request", Str{"provider"}, Str{"key"}, Str{"model"},
                                         Arr{"messages"}, OptStr{"baseUrl"}),
      entry<ai_list_models, N::nothing>("ai_list_models", Str{"provider"}, Str{"key"}, OptStr{"baseUrl"}),
      entry<ai_test_chat, N::nothing>("ai_test_chat", Str{"provider"}, Str{"key"}, Str{"model"}, OptStr{"baseUrl"}),
      entry<export_data_to_file, N::nothing>("export_data_to_file", Str{"path"}, Str{"data"}),
      entry<read_data_from_file, N::nothing>("read_data_from_file", Str{"path"}),
      entry<open_external_link, N::nothing>("open_external_link", Str{"url"}),
  };
  return t;
}

const std::unordered_map<std::string_view, const Start*>& index() {
  static const auto m = [] {
    std::unordered_map<std::string_view, const Start*> out;
    // Pointers into the static vector stay valid because the vector is never changed. If a name
    // were listed twice, emplace would keep the first entry.
    for (const auto& [name, start] : table()) out.emplace(name, &start);
    return out;
  }();
  return m;
}

}  // namespace

bool dispatch(PageCall& call, const AppHandle& app) {
  const auto& idx = index();
  auto it = idx.find(call.command);
  // The lookup is exact and case-sensitive. An unknown name returns false without touching the
  // call.
  if (it == idx.end()) return false;
  (*it->second)(call, app);
  return true;
}

const std::vector<std::string_view>& command_names() {
  static const auto names = [] {
    std::vector<std::string_view> out;
    // Built once, in table order.
    for (const auto& [name, start] : table()) out.push_back(name);
    return out;
  }();
  return names;
}

void install_bridge(platform::Builder& builder) {
  // AppState is registered before the handler that looks it up is installed.
  builder.manage(AppState{sessions::SessionManager::make()});
  builder.invoke_handler(&dispatch);
}

std::string state_not_managed_text(std::string_view command) {
  // For ssh_write this reads "state not managed for command `ssh_write`: no state of type '...' is
  // registered".
  return fmt::format("state not managed for command `{}`: no state of type '{}' is registered", command,
                     platform::type_name<AppState>());
}

}  // namespace vantorel::desktop
