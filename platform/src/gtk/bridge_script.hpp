#pragma once
// The page bridge: injected at document start into every page, it gives the
// page window.vantorel.invoke and window.vantorel.listen and signs every
// call with the call key of this launch.
#include <string>
#include <string_view>

namespace vantorel::platform::gtk {

// Name of the WebKit script message channel the bridge posts to.
inline constexpr const char* kMessageChannel = "vantorel";
// Global function through which the native side hands a page its batches.
inline constexpr std::string_view kDeliverFunction = "__vantorelDeliver";

// The script text for one launch; call_key is the key's hex text.
std::string bridge_script(std::string_view call_key);

}  // namespace vantorel::platform::gtk
