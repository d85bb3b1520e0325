/*
 * Drives one end-to-end window test: `launch` starts the page server and then the application on
 * the fixture's display, `report` and `wait_for_stderr` wait up to kStartup for results, `scratch`
 * hands out paths in a per-test temporary directory, and `TearDown` releases the process, server
 * and directory in that order.
 */
#include "window_fixture.hpp"

#include <cstdlib>
#include <thread>

#ifndef VANTOREL_APP
#error "VANTOREL_APP must name the vantorel executable"
#endif

namespace vantorel::testing {

void WindowFixture::launch(const std::string& scenario) {
  // The server comes first so the page is already served when the window loads it.
  server_ = std::make_unique<PageServer>(scenario);
  start_app();
}

void WindowFixture::start_app(const std::map<std::string, std::string>& env) {
  auto vars = window_env(display_.name());
  // `std::map::insert` keeps existing keys, so `env` only adds variables and cannot override those
  // from `window_env`.
  vars.insert(env.begin(), env.end());
  // Another build's program, to run the same cases on it side by side.
  const char* other = std::getenv("VANTOREL_E2E_APP");
  app_ = std::make_unique<AppProcess>(other && *other ? other : VANTOREL_APP, vars);
}

bool WindowFixture::wait_for_stderr(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kStartup;
  // Polls the collected standard error every 50 ms until the text appears or kStartup runs out.
  while (app_->err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

nlohmann::json WindowFixture::report(const std::string& name) { return report(*server_, name); }

nlohmann::json WindowFixture::report(PageServer& server, const std::string& name) {
  auto r = server.wait_report(name, kStartup);
  // A missing report records a failure without ending the test, and gives a null value.
  if (!r) ADD_FAILURE() << "no report " << name << "\nstderr:\n" << (app_ ? app_->err() : "");
  return r.value_or(nlohmann::json());
}

std::string WindowFixture::scratch(const std::string& name) {
  // The directory is created on the first request only.
  if (!dir_) dir_.emplace("vantorel-e2e");
  return *dir_ / name;
}

void WindowFixture::TearDown() {
  // The application goes first, while what it talks to is still there.
  app_.reset();
  server_.reset();
  dir_.reset();
}

}  // namespace vantorel::testing
