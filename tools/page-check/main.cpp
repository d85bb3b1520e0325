// Says who serves the page address, checked the way the window checks it
// before each load: scripts/run-app runs it before it starts the program.
// Exit status 0: the user's own (or root's) server; 1: another user's, or
// one whose owner is unknown; 2: nothing answers.
#include <fmt/core.h>

#include <cstdio>
#include <string>

#include "app_context.hpp"
#include "gtk/page_relay.hpp"

using vantorel::platform::gtk::PageServerCheck;

int main() {
  const std::string url(vantorel::desktop::ContextTexts{}.dev_url);
  auto address = vantorel::platform::gtk::parse_page_address(url);
  if (!address) {
    fmt::print(stderr, "page-check: {}\n", address.error());
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  vantorel::platform::gtk::check_page_server(address->host, address->port, [&](PageServerCheck c) {
    if (c.verdict == PageServerCheck::Verdict::unreachable) {
      fmt::print(stderr, "page-check: nothing answers on {}:{}: {}\n", address->host, address->port, c.error);
      status = 2;
    } else if (const std::string refusal = c.refusal_to_load(url); !refusal.empty()) {
      fmt::print(stderr, "page-check: {}\n", refusal);
      status = 1;
    } else {
      fmt::print("page-check: {} is served from {}\n", url, c.address);
    }
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return status;
}
