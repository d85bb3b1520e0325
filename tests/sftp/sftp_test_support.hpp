#pragma once
// Shared set-up of the remote file tests: the registry fixture and a scratch
// tree built as the test user.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/registry_fixture.hpp"
#include "fixtures/sh_quote.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"

namespace vantorel::sftp_test {

using sessions::SessionManager;
using sessions::SharedSession;
using sessions::SshSession;
using vantorel::testing::SshServer;

using vantorel::testing::run;
using vantorel::testing::sh_quote;

class RemoteFiles : public testing::RegistryFixture {
 protected:
  void sh(const std::string& command) { ASSERT_EQ(server.run_as_user(command), 0) << command; }
};

}  // namespace vantorel::sftp_test
