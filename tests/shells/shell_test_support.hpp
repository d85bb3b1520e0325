#pragma once
// Shared set-up of the shell tests: the registry fixture, the page side of
// "ssh:terminal-data", and the shells' threads ended after each case.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/events.hpp"
#include "fixtures/process_counts.hpp"
#include "fixtures/process_tree.hpp"
#include "fixtures/recording_sink.hpp"
#include "fixtures/registry_fixture.hpp"
#include "fixtures/sessions.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"

namespace vantorel::shell_test {

using namespace std::chrono_literals;
using sessions::SessionManager;
using sessions::SharedSession;
using sessions::SshSession;
using vantorel::testing::SshServer;

using vantorel::testing::read_file;
using vantorel::testing::RecordingSink;
using vantorel::testing::run;
using vantorel::testing::write_file;

// How often `needle` occurs in `text`.
inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// "ok" or the error text, for comparisons that print well.
inline std::string answer(const Status& s) { return s ? "ok" : s.error(); }

// Kills the server with every process it started, the sessions' own
// (which live in sessions of their own) included.
inline void kill_server(SshServer& srv) {
  testing::kill_process_trees({srv.sshd_pid()});
  srv.stop();
}

// Threads and descriptors of the process; idle pool threads leave after
// some seconds, so "back to normal" is waited for.
struct Resources {
  int threads = testing::thread_count();
  int fds = testing::fd_count();

  ::testing::AssertionResult settled(std::chrono::seconds limit = 25s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const int t = testing::thread_count(), f = testing::fd_count();
      if (t <= threads && f <= fds) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > end)
        return ::testing::AssertionFailure()
               << "threads " << threads << " -> " << t << ", fds " << fds << " -> " << f;
      std::this_thread::sleep_for(50ms);
    }
  }
};

class ShellFixture : public testing::RegistryFixture {
 public:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  void TearDown() override {
    sink->stall(false);
    EXPECT_TRUE(testing::end_all_shells(rt, manager)) << "shell threads still running";
  }

  Status open(const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    return run(rt, manager.open_shell(sink, id, cols, rows));
  }
  Status write(const std::string& id, const std::string& data) { return run(rt, manager.write_shell(id, data)); }
  Status resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
    return run(rt, manager.resize_shell(id, cols, rows));
  }
  Status close(const std::string& id) { return run(rt, manager.close_shell(id)); }

  bool has_shell(const std::string& id) {
    return run(rt, [](SessionManager& m, std::string id) -> Task<bool> {
      auto map = co_await m.shells().lock();
      co_return map->contains(id);
    }(manager, id));
  }

  // Runs `command` in the shell and waits for a marker the shell computes,
  // so the echo of the typed line never matches; returns what came after.
  std::string run_in_shell(const std::string& id, const std::string& command) {
    static int counter = 0;
    const int n = ++counter;
    const std::size_t from = sink->size(id);
    EXPECT_TRUE(write(id, command + "; echo END$((" + std::to_string(n) + "+1000))\n").has_value());
    const std::string marker = "END" + std::to_string(n + 1000);
    EXPECT_TRUE(sink->wait_for(id, marker, from)) << "no " << marker << " in: " << sink->text(id).substr(from);
    return sink->text(id).substr(from);
  }

  // Polls with empty writes until the shell is found ended; returns that answer.
  Status wait_until_ended(const std::string& id, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Status s = write(id, "");
      if (!s || std::chrono::steady_clock::now() > end) return s;
      std::this_thread::sleep_for(20ms);
    }
  }
};

}  // namespace vantorel::shell_test
