#pragma once
// A component's commands as a table: one row per command name and its
// handler. The rows are the commands the component knows; a name without a
// row is left unanswered, and the route answers that it is not found.
#include <fmt/core.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

#include "app/fatal.hpp"
#include "app/page_call.hpp"

namespace vantorel::platform::components {

template <class Handler>
class CommandTable {
 public:
  using Row = std::pair<std::string_view, Handler>;

  CommandTable(std::initializer_list<Row> rows) {
    for (const auto& [command, handler] : rows)
      if (!rows_.emplace(command, handler).second) fatal(fmt::format("the command {} has two rows", command));
  }

  // The handler of `command`; null when the component does not have it.
  const Handler* find(std::string_view command) const {
    auto it = rows_.find(command);
    return it == rows_.end() ? nullptr : &it->second;
  }

  // Answers with what the row of `command` returns for `args`; false, and
  // nothing answered, without a row.
  template <class... Args>
  bool answer(std::string_view command, const Responder& responder, Args&&... args) const {
    const Handler* handler = find(command);
    if (!handler) return false;
    responder.answer(std::invoke(*handler, std::forward<Args>(args)...));
    return true;
  }

 private:
  std::map<std::string_view, Handler, std::less<>> rows_;
};

}  // namespace vantorel::platform::components
