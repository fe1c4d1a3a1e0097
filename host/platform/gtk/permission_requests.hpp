#pragma once
// What the page may use of the machine: the camera for the QR scanner, and
// the camera labels for its list; nothing else, and only on the app's pages.

#include "host/platform/gtk/signal_connection.hpp"

#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

/// Answers every permission request of `view` until the connection goes.
SignalConnection answer_permission_requests(WebKitWebView* view);

}  // namespace vorn::host::platform::gtk
