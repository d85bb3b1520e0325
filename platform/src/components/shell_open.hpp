#pragma once
// The shell-open component "shell": opens web, mail and telephone addresses
// with the user's default handler, and sends the page's links that open in a
// new window there instead of into the web view.
#include <string>
#include <string_view>
#include <vector>

#include "app/component.hpp"

namespace vantorel::platform::components {

inline constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The refusal of an address outside the pattern.
std::string open_refusal_text();
bool openable_address(std::string_view address);

// Starts `argv` detached in a session of its own; returns once it runs (or
// with the system's error when it could not be started). Nothing waits for it.
Status spawn_detached(const std::vector<std::string>& argv);

class ShellOpenComponent final : public Component {
 public:
  // `opener`: the program that hands an address to the default handler.
  explicit ShellOpenComponent(std::string opener = "xdg-open") : opener_(std::move(opener)) {}

  std::string name() const override { return "shell"; }
  std::string init_script() const override;
  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override;

 private:
  std::string opener_;
};

}  // namespace vantorel::platform::components
