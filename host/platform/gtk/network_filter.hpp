#pragma once
// Keeps the page's own requests (fetch, XMLHttpRequest, beacons) away from
// web servers.
//
// The content security policy cannot say this by itself: it must allow
// WebSocket servers ("ws:"), and a "ws:" source also matches http and https
// addresses (CSP3 scheme matching), so a fetch to any web server would leave
// the machine and only its answer would be withheld. A content filter blocks
// those requests before they are sent. It can go when the policy no longer
// lists "ws:" or "wss:".

#include "host/platform/gtk/glib_ptr.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

struct ContentFilterUnref {
  void operator()(WebKitUserContentFilter* filter) const {
    webkit_user_content_filter_unref(filter);
  }
};
using ContentFilterPtr = std::unique_ptr<WebKitUserContentFilter, ContentFilterUnref>;

/// Compiles the filter (cached under `cache_dir`) and waits for it, running
/// the default main context meanwhile.
std::expected<ContentFilterPtr, std::string> compile_network_filter(
    const std::filesystem::path& cache_dir);

}  // namespace vorn::host::platform::gtk
