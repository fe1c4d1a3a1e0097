/*
 * Joins the bridge script to the web view's message channel and passes valid calls to the command
 * sink. The constructor registers a channel that can reply, listens for its messages, and injects
 * the script into the top frame of app pages at document start. A message is refused unless the
 * view still shows an app page, and the message is a string that parses with the right token. An
 * accepted call goes to the sink together with a reply bound to the message's JavaScript context.
 */
#include "host/platform/gtk/bridge_transport.hpp"

#include "host/platform/bridge.hpp"
#include "host/platform/gtk/app_page.hpp"
#include "host/platform/gtk/glib_ptr.hpp"
#include "host/platform/gtk/reply_courier.hpp"

#include <memory>

namespace vorn::host::platform::gtk {

namespace {

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

}  // namespace

BridgeTransport::BridgeTransport(WebKitUserContentManager* content, WebKitWebView* view,
                                 CommandSink commands)
    : m_view(view), m_commands(std::move(commands)), m_token(new_bridge_token()) {
  const std::string channel(bridge_channel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                         nullptr);
  const std::string detailed = "script-message-with-reply-received::" + channel;
  m_messages = SignalConnection(content, detailed.c_str(), G_CALLBACK(on_script_message), this);

  // Only the app's own pages, and only their main frame, get the bridge.
  const std::string pattern = std::string(app_origin) + "/*";
  // A null-terminated allow list holding one pattern; the null block list passed below blocks
  // nothing.
  const char* allow[] = {pattern.c_str(), nullptr};
  const auto source = bridge_script(m_token);
  // The unique_ptr drops this function's reference to the script once it has been added to the
  // content manager.
  const std::unique_ptr<WebKitUserScript, UserScriptUnref> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

// Every branch returns TRUE, telling WebKit the message is answered here. Each refusal is passed
// to reject_now with its text.
gboolean BridgeTransport::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer self) {
  const auto& transport = *static_cast<BridgeTransport*>(self);
  // The token proves the message comes from a frame that got the bridge
  // script; the web view's address, that the main frame still shows the app.
  if (!showing_app_page(transport.m_view)) {
    reject_now(reply, "Host call refused: only the app's own page may call the host");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reject_now(reply, "Invalid host call: the message is not a JSON object");
    return TRUE;
  }
  const auto text = take_string(jsc_value_to_string(value));
  auto invocation = parse_invocation(text, transport.m_token);
  if (!invocation) {
    reject_now(reply, invocation.error());
    return TRUE;
  }
  transport.m_commands(std::move(invocation->command), std::move(invocation->args),
                       reply_on_main_loop(reply, jsc_value_get_context(value)));
  return TRUE;
}

}  // namespace vorn::host::platform::gtk
