#include "host/platform/gtk/navigation_policy.hpp"

#include "host/platform/bridge.hpp"
#include "host/platform/opener.hpp"

#include <iostream>
#include <string>

namespace vorn::host::platform::gtk {

NavigationPolicy::NavigationPolicy(WebKitWebView* view, CommandSink commands)
    : m_commands(std::move(commands)),
      m_signals{SignalConnection(view, "decide-policy", G_CALLBACK(on_decide_policy), this),
                SignalConnection(view, "create", G_CALLBACK(on_create), this)} {}

void NavigationPolicy::open_externally(const std::string& url) const {
  m_commands("opener:open_url", {{"url", url}}, [](CommandResult result) {
    if (!result) std::cerr << "vorn: Failed to open link: " << result.error() << "\n";
  });
}

gboolean NavigationPolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
  const auto& policy = *static_cast<NavigationPolicy*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = target != nullptr ? target : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link into a new window, as for window.open() below.
    webkit_policy_decision_ignore(decision);
    if (opener_url_allowed(uri)) policy.open_externally(uri);
    return TRUE;
  }
  if (navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    std::cerr << "vorn: blocked navigation away from the app to " << uri << "\n";
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// window.open(): the app opens no second window; addresses the opener may
// take go to the system's handler, the rest nowhere.
GtkWidget* NavigationPolicy::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                       gpointer self) {
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (target != nullptr && opener_url_allowed(target))
    static_cast<NavigationPolicy*>(self)->open_externally(target);
  return nullptr;
}

}  // namespace vorn::host::platform::gtk
