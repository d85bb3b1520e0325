#pragma once
// Timestamps as the page reads them.
#include <ctime>
#include <string>

namespace vantorel {

// RFC 3339 in UTC with "+00:00"; the fraction only when there is one, with
// 3, 6 or 9 digits, whichever is the shortest exact form.
std::string rfc3339_utc(const timespec& t);

}  // namespace vantorel
