#pragma once
// One helper per kind of error text the page sees.
#include <string>
#include <string_view>

namespace vantorel {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);
// os_error_text(errno)
std::string last_os_error_text();

// "[Session(-18)] Username/PublicKey combination invalid"
std::string ssh_session_error_text(int code, std::string_view message);
// Name of an SFTP status code, "unknown error" outside the table.
std::string_view sftp_status_name(unsigned long status);
// "[SFTP(2)] no such file"
std::string sftp_status_error_text(unsigned long status);

}  // namespace vantorel
