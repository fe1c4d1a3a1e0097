#pragma once
// Carries the page's host calls: the bridge script injected into the app's
// pages, and the message channel whose calls go to the command sink.

#include "host/platform/command_sink.hpp"
#include "host/platform/gtk/signal_connection.hpp"

#include <string>
#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

class BridgeTransport {
 public:
  /// Injects the bridge into the app's pages shown by `view` through
  /// `content` (the view's content manager) and hands their calls to `commands`.
  BridgeTransport(WebKitUserContentManager* content, WebKitWebView* view, CommandSink commands);
  BridgeTransport(const BridgeTransport&) = delete;
  BridgeTransport& operator=(const BridgeTransport&) = delete;

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  WebKitWebView* m_view;  // owned by the shell, which outlives the transport
  CommandSink m_commands;
  std::string m_token;
  SignalConnection m_messages;
};

}  // namespace vorn::host::platform::gtk
