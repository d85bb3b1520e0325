#pragma once
// A test of the real `vantorel` window: a private Xvfb display, the page
// server on 127.0.0.1:1420 and the application started on them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "page_server.hpp"
#include "x_display.hpp"

namespace vantorel::testing {

// How long the window may take for anything a test waits on.
inline constexpr std::chrono::seconds kStartup{30};

class WindowFixture : public ::testing::Test {
 protected:
  // Serves `scenario` on 127.0.0.1:1420 and starts the application.
  void launch(const std::string& scenario);
  // Starts the application alone, on whatever serves the page: the one of
  // this build, or the program VANTOREL_E2E_APP names; `env` is added to the
  // window's environment.
  void start_app(const std::map<std::string, std::string>& env = {});

  // The value of the first report named `name`; a test failure, with the
  // application's standard error, when it never comes.
  nlohmann::json report(const std::string& name);
  nlohmann::json report(PageServer& server, const std::string& name);

  // Whether the application's standard error comes to hold `text` within kStartup.
  bool wait_for_stderr(const std::string& text);

  // A path in a directory of the test's own, removed after it.
  std::string scratch(const std::string& name);

  void TearDown() override;

  XDisplay display_;
  std::unique_ptr<PageServer> server_;
  std::unique_ptr<AppProcess> app_;
  std::optional<TempDir> dir_;
};

}  // namespace vantorel::testing
