#pragma once
// Serves the embedded user interface under vorn://localhost/.

#include "app_context.hpp"

#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

/// Registers the app's scheme on `web_context`: secure, CORS-enabled, its
/// HTML answers carrying the content security policy.
void register_app_scheme(WebKitWebContext* web_context, const AppContext& context);

}  // namespace vorn::host::platform::gtk
