/*
 * Formats a timespec as RFC 3339 UTC text with gmtime_r and fmt, shortening the fraction to the
 * shortest exact width.
 */
#include "base/time.hpp"

#include <fmt/format.h>

namespace vantorel {

std::string rfc3339_utc(const timespec& t) {
  std::tm tm{};
  ::gmtime_r(&t.tv_sec, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long ns = t.tv_nsec;
  // 250000000 ns gives ".250", 1500 ns gives ".000001500", and 0 ns gives no fraction.
  if (ns % 1000000 == 0) {
    if (ns != 0) out += fmt::format(".{:03}", ns / 1000000);
  } else if (ns % 1000 == 0) {
    out += fmt::format(".{:06}", ns / 1000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
}

}  // namespace vantorel
