#pragma once
// Files and folders the user drops onto a page window join the file-system
// scope (a folder with everything below it). Links and other addresses a drop
// carries never reach the web view as such, so a drop never navigates it.
#include <string>
#include <vector>

#include "app/app.hpp"

namespace vantorel::platform::gtk::components {

// Watches every web view's drops from now on; once per process.
void watch_drops(const AppHandle& app);

// The local paths of a drop's URI list ("file:///a%20b" -> "/a b"); others are skipped.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

// Overwrites with spaces, in place, every entry of a "text/uri-list" that is
// not a local file, or the address line of a "_NETSCAPE_URL" that is not one;
// file entries and the length stay as they are. True when anything changed.
bool blank_addresses(char* data, std::size_t length, bool netscape_url);

}  // namespace vantorel::platform::gtk::components
