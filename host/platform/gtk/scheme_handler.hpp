#pragma once
// Serves the embedded user interface under vorn://localhost/.

#include "host/platform/shell.hpp"

#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

/// Registers the app's scheme on `web_context`: secure, CORS-enabled, its
/// HTML answers carrying the content security policy.
void register_app_scheme(WebKitWebContext* web_context, const ShellConfig& config);

}  // namespace vorn::host::platform::gtk
