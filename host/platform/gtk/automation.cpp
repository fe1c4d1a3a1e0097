/*
 * Wires WebDriver automation to the single web view and logs web processes that end without being
 * asked to. The constructor allows automation on the context and listens for new sessions. Each
 * session is told the product name and, when it asks for a web view, receives the existing one.
 * Every connection is kept in m_signals, which this object owns.
 */
#include "host/platform/gtk/automation.hpp"

#include <iostream>

namespace vorn::host::platform::gtk {

Automation::Automation(WebKitWebContext* web_context, WebKitWebView* view, std::string product_name)
    : m_view(view), m_product_name(std::move(product_name)) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  m_signals.emplace_back(web_context, "automation-started", G_CALLBACK(on_automation_started),
                         this);
}

// Runs once per session, so each session adds its own create-web-view connection to m_signals. The
// info object is released right after being handed to the session.
void Automation::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer self) {
  auto& automation = *static_cast<Automation*>(self);
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, automation.m_product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  automation.m_signals.emplace_back(session, "create-web-view", G_CALLBACK(on_create_web_view),
                                    self);
}

// WebDriver drives the one web view there is.
WebKitWebView* Automation::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Automation*>(self)->m_view;
}

namespace {

// A termination requested through the API is expected and stays silent. A crash is labelled as
// such, and the only other reason is reported as the memory limit.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    std::cerr << "vorn: the web view's process ended unexpectedly ("
              << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crash" : "memory limit") << ")\n";
  }
}

}  // namespace

SignalConnection report_web_process_crashes(WebKitWebView* view) {
  return SignalConnection(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                          nullptr);
}

}  // namespace vorn::host::platform::gtk
