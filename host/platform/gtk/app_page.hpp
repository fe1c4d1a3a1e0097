#pragma once
// Whether a web view's main frame shows one of the app's own pages.

#include "host/platform/bridge.hpp"

#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

inline bool showing_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_app_uri(uri);
}

}  // namespace vorn::host::platform::gtk
