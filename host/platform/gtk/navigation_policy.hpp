#pragma once
// Where the window may go: its main frame stays on the app's pages; links
// into a new window and window.open() go to the desktop's handler when the
// opener may take them, and nowhere otherwise.

#include "host/platform/command_sink.hpp"
#include "host/platform/gtk/signal_connection.hpp"

#include <array>
#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

class NavigationPolicy {
 public:
  /// Decides for `view`; external addresses are opened with "opener:open_url".
  NavigationPolicy(WebKitWebView* view, CommandSink commands);
  NavigationPolicy(const NavigationPolicy&) = delete;
  NavigationPolicy& operator=(const NavigationPolicy&) = delete;

 private:
  void open_externally(const std::string& url) const;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);

  CommandSink m_commands;
  std::array<SignalConnection, 2> m_signals;
};

}  // namespace vorn::host::platform::gtk
