/*
 * Builds the error texts the page shows: OS errno values go through strerror_r with the number
 * appended, SSH session errors are prefixed with their code, and SFTP status codes are looked up
 * by number in a fixed table of names.
 */
#include "base/errors.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace vantorel {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string ssh_session_error_text(int code, std::string_view message) {
  return fmt::format("[Session({})] {}", code, message);
}

std::string_view sftp_status_name(unsigned long status) {
  static constexpr std::string_view names[] = {
      "",
      "end of file",
      "no such file",
      "permission denied",
      "failure",
      "bad message",
      "no connection",
      "connection lost",
      "operation unsupported",
      "invalid handle",
      "no such path",
      "file already exists",
      "file is write protected",
      "no media available",
      "no space on filesystem",
      "quota exceeded",
      "unknown principal",
      "lock conflict",
      "directory not empty",
      "not a directory",
      "invalid filename",
      "link loop",
  };
  // The table has 22 entries, indices 0 to 21. Status 0 and anything from 22 up give "unknown
  // error", so the first entry is never returned. For example, 2 gives "no such file" and 21 gives
  // "link loop".
  if (status == 0 || status >= std::size(names)) return "unknown error";
  return names[status];
}

std::string sftp_status_error_text(unsigned long status) {
  return fmt::format("[SFTP({})] {}", status, sftp_status_name(status));
}

}  // namespace vantorel
