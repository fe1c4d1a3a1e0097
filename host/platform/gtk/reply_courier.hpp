#pragma once
// Carries a command's outcome from the worker thread that produced it back to
// the GTK main loop, where the page's promise is settled.

#include "host/platform/command_sink.hpp"

#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

/// A reply callback for a command sink that settles `reply` on the
/// default main context: resolved with the JSON result (a value built in
/// `js_context`, the asking call's, which it keeps alive until then), or
/// rejected with the error text. Callable from any thread; replies arrive in completion order.
/// If the callback is dropped unused, the promise is rejected all the same.
CommandReply reply_on_main_loop(WebKitScriptMessageReply* reply, JSCContext* js_context);

/// Rejects `reply` at once (main thread only).
void reject_now(WebKitScriptMessageReply* reply, const std::string& text);

}  // namespace vorn::host::platform::gtk
