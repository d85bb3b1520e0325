#pragma once
// The fixture of the hostile server tests: a server of the test's own whose
// SFTP subsystem is tests/fixtures/hostile_sftp.py, and session "h" on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/ssh_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"

namespace vantorel::sftp_test {

class HostileServer : public ::testing::Test {
 protected:
  testing::SshServer& shared = testing::SshServer::shared();  // HOME and the agent of the code under test
  Runtime rt{2};
  sessions::SessionManager manager;
  std::unique_ptr<testing::SshServer> server;
  testing::TempDir tmp_{"vantorel-hostile"};
  std::filesystem::path tmp = tmp_.path();

  // A new server running hostile_sftp.py with these arguments, connected as "h".
  void start(const std::vector<std::string>& sftp_args) {
    testing::ServerOptions options;
    options.extra_config = {testing::SshServer::hostile_sftp(sftp_args)};
    server = testing::SshServer::start(options);
    auto ok = testing::run(rt, manager.connect("h", {server->host(), server->port(), server->user(),
                                                     shared.keys().ed25519, std::nullopt}));
    ASSERT_TRUE(ok) << ok.error();
  }

  Status download(const std::string& remote, const std::filesystem::path& local) {
    return testing::run(rt, manager.sftp_download(nullptr, "h", remote, local.string()));
  }
};

}  // namespace vantorel::sftp_test
