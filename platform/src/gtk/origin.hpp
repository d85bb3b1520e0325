#pragma once
// The origin of a page address, as the route compares it with local content.
#include <string>

namespace vantorel::platform::gtk {

// "scheme://host[:port]" with the scheme's default port left out;
// "null" for addresses without a host (about:blank, data:, unparsable text).
std::string origin_of(const std::string& uri);

}  // namespace vantorel::platform::gtk
