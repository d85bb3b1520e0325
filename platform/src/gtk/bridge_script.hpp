#pragma once
// The page bridge: injected at document start into the application's own
// pages only, it gives the page window.vantorel.invoke and
// window.vantorel.listen and signs every call with the call key of this launch.
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform::gtk {

// Name of the WebKit script message channel the bridge posts to.
inline constexpr const char* kMessageChannel = "vantorel";
// Global function through which the native side hands a page its batches.
inline constexpr std::string_view kDeliverFunction = "__vantorelDeliver";
// What a call is rejected with when its answer cannot reach the page: it
// does not evaluate there, or the page was away when it came.
inline constexpr std::string_view kUndeliverableAnswer = "the answer could not be delivered to the page";

// The script text for one launch; call_key is the key's hex text. The script
// does nothing in a document whose origin is none of `local_origins`.
std::string bridge_script(std::string_view call_key, const std::vector<std::string>& local_origins);

// A script that runs only in a document of one of `local_origins`: JS test
// of the document's own origin, to go in front of a statement.
std::string local_origin_guard(const std::vector<std::string>& local_origins);

// The start of a delivery script, up to the opening bracket of the batch;
// the batch's items and "]);" follow.
std::string delivery_prefix(const std::vector<std::string>& local_origins);

}  // namespace vantorel::platform::gtk
