#pragma once
// Tells the app's page what happened on the host's side: a "vorn-host"
// event on its window, whose detail is a JSON object naming the event.

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

/// Main thread. Sent only while the view shows one of the app's own pages.
void emit_page_event(WebKitWebView* view, const nlohmann::ordered_json& detail);

}  // namespace vorn::host::platform::gtk
