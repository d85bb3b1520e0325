#pragma once
// Files and folders the user drops onto a page window join the file-system
// scope (a folder with everything below it).
#include <string>
#include <vector>

#include "app/app.hpp"

namespace vantorel::platform::gtk::components {

// Watches every web view's drops from now on; once per process.
void watch_drops(const AppHandle& app);

// The local paths of a drop's URI list ("file:///a%20b" -> "/a b"); others are skipped.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

}  // namespace vantorel::platform::gtk::components
