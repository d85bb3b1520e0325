#pragma once
// The file-system component "fs": reads, existence checks and directory
// creation, each only inside the run-time scope of picked and dropped paths.
#include <memory>

#include "app/component.hpp"
#include "components/fs_scope.hpp"

namespace vantorel::platform::components {

// "forbidden path: {path}", the path as the page sent it.
std::string forbidden_path_text(std::string_view path);

class FsComponent final : public Component {
 public:
  std::string name() const override { return "fs"; }
  // Creates the empty scope and registers it as the application's state.
  Status setup(const AppHandle& app) override;
  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override;
};

// The application's file-system scope; null before the component's set-up.
std::shared_ptr<FsScope> fs_scope(const AppHandle& app);

}  // namespace vantorel::platform::components
