#pragma once
// What tests and diagnostics see of the window: WebKitWebDriver sessions
// (test builds only), and a web process that ended unexpectedly.

#include "host/platform/gtk/signal_connection.hpp"

#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

/// Lets WebKitWebDriver drive `view`, the one web view there is, through
/// `web_context`; sessions are told the product's name.
class Automation {
 public:
  Automation(WebKitWebContext* web_context, WebKitWebView* view, std::string product_name);
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

 private:
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

  WebKitWebView* m_view;  // owned by the shell, which outlives this
  std::string m_product_name;
  std::vector<SignalConnection> m_signals;
};

/// Logs each time the web process of `view` ends other than on request.
SignalConnection report_web_process_crashes(WebKitWebView* view);

}  // namespace vorn::host::platform::gtk
