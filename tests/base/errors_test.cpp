/*
 * Pins the exact error texts. OS errors read as the system message followed by "(os error N)".
 * Session errors put "[Session(code)]" before the given message, and SFTP statuses put
 * "[SFTP(code)]" before a status name.
 */
#include "base/errors.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace {
using namespace vantorel;

TEST(ErrorTexts, Shapes) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(ssh_session_error_text(-18, "Username/PublicKey combination invalid"),
            "[Session(-18)] Username/PublicKey combination invalid");
  EXPECT_EQ(sftp_status_error_text(2), "[SFTP(2)] no such file");
  EXPECT_EQ(sftp_status_error_text(4), "[SFTP(4)] failure");
}

TEST(ErrorTexts, SftpStatusNames) {
  // Codes with no name, here 0, 22 and 999, all read "unknown error".
  const std::pair<unsigned long, const char*> cases[] = {
      {1, "end of file"},          {3, "permission denied"},
      {11, "file already exists"}, {14, "no space on filesystem"},
      {18, "directory not empty"}, {21, "link loop"},
      {0, "unknown error"},        {22, "unknown error"},
      {999, "unknown error"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(sftp_status_name(status), name) << status;
}

}  // namespace
