#pragma once
// The page's grants for component commands: which "plugin:{component}|{command}"
// names the page may call, from which windows and which content.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/component.hpp"

namespace vantorel::platform::components {

// Shell-style glob: '*' any run of characters, '?' one character, '\' quotes
// the next one. Matches the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

struct GrantRecord {
  bool local_only = true;          // local content; remote content holds no grant here
  std::string remote_url_pattern;  // for a remote grant: the page's address must match
  std::vector<std::string> window_patterns{"*"};
  std::vector<std::string> webview_patterns;
};

class GrantTable final : public Grants {
 public:
  // One record per command name ("plugin:fs|read_dir").
  void allow(std::string command, GrantRecord record = {});
  void deny(std::string command);

  bool allows(std::string_view command, std::string_view window_label, std::string_view origin,
              bool local) const override;

  // Sorted names of every allowed command.
  std::vector<std::string> allowed_commands() const;
  std::size_t denied_count() const { return denied_.size(); }

  // The file-system component's scope from the grants: allow and deny lists.
  std::vector<std::string> fs_scope_allow;
  std::vector<std::string> fs_scope_deny;

 private:
  std::map<std::string, std::vector<GrantRecord>, std::less<>> allowed_;
  std::vector<std::string> denied_;
};

// "plugin:{component}|{command}"
std::string plugin_command(std::string_view component, std::string_view command);

}  // namespace vantorel::platform::components
