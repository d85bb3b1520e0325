// The test account is of use only through the fixture's own sshd: a random
// password only root can read, and the system's sshd refuses the account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fixtures/sh_quote.hpp"
#include "fixtures/ssh_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_support.hpp"
#include "sessions/manager.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using sessions::SessionManager;
using testing::read_file;
using testing::SshServer;

// Runs scripts/test-setup as a dry run against files below `dir`.
int dry_setup(const fs::path& dir, const std::string& password = "") {
  const std::string script = std::string(VANTOREL_SOURCE_DIR) + "/scripts/test-setup";
  std::string cmd = "env -u VANTOREL_TEST_PASSWORD VANTOREL_TEST_SETUP_DRY_RUN=1 VANTOREL_TEST_STATE_DIR=" +
                    testing::sh_quote((dir / "state").string()) +
                    " VANTOREL_TEST_SSHD_DROPIN=" + testing::sh_quote((dir / "dropin.conf").string());
  if (!password.empty()) cmd += " VANTOREL_TEST_PASSWORD=" + testing::sh_quote(password);
  return std::system((cmd + " " + script + " >/dev/null").c_str());
}

class TestAccount : public ::testing::Test {
 protected:
  std::string password(const fs::path& d) {
    std::string p = read_file(d / "state" / "password");
    return p.substr(0, p.find('\n'));
  }
  testing::TempDir tmp_{"vantorel-account"};
  fs::path dir = tmp_.path();
};

TEST_F(TestAccount, PasswordIsRandomKeptForRootAloneAndOverridable) {
  ASSERT_EQ(dry_setup(dir / "a"), 0);
  const std::string first = password(dir / "a");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  struct stat st = {};
  ASSERT_EQ(stat((dir / "a" / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat((dir / "a" / "state" / "password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "state"), fs::directory_iterator()), 1);

  // Kept across runs; another machine gets another one.
  ASSERT_EQ(dry_setup(dir / "a"), 0);
  EXPECT_EQ(password(dir / "a"), first);
  ASSERT_EQ(dry_setup(dir / "b"), 0);
  EXPECT_NE(password(dir / "b"), first);

  // The override wins and is kept for the fixture.
  ASSERT_EQ(dry_setup(dir / "a", "chosen-pw"), 0);
  EXPECT_EQ(password(dir / "a"), "chosen-pw");
  EXPECT_EQ(read_file(dir / "a" / "dropin.conf").find("DenyUsers vantorel-test\n") != std::string::npos, true);
}

TEST_F(TestAccount, SystemSshdWithDebiansConfigRefusesTheAccount) {
  if (!fs::exists("/etc/ssh/sshd_config")) GTEST_SKIP() << "no system sshd config";
  SshServer& shared = SshServer::shared();  // runs test-setup if it never ran
  testing::ServerOptions options;
  options.system_config = "/etc/ssh/sshd_config";
  auto stock = SshServer::start(options);
  auto r =
      SessionManager::connect_sync({stock->host(), stock->port(), stock->user(), std::nullopt, shared.password()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Password Authentication failed: ")) << r.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let sshd write its log
  EXPECT_NE(stock->log().find("not allowed because listed in DenyUsers"), std::string::npos) << stock->log();

  // The fixture's own server still lets the account in.
  auto ok =
      SessionManager::connect_sync({shared.host(), shared.port(), shared.user(), std::nullopt, shared.password()});
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

}  // namespace
}  // namespace vantorel
