#include "host/platform/gtk/page_events.hpp"

#include "host/platform/gtk/app_page.hpp"

#include <string>

namespace vorn::host::platform::gtk {

void emit_page_event(WebKitWebView* view, const nlohmann::ordered_json& detail) {
  if (!showing_app_page(view)) return;
  // JSON text is a script literal; ensure_ascii keeps U+2028 and U+2029,
  // and every other character outside ASCII, as escapes.
  const std::string script =
      "window.dispatchEvent(new CustomEvent('vorn-host', {detail: " +
      detail.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "}))";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace vorn::host::platform::gtk
