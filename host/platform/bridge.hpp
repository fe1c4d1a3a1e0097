#pragma once
// The page side of the host bridge, shared by every web-view backend: the
// script injected into the app's own pages and the checks on what it sends.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorn::host::platform {

/// The scheme and origin under which the app's own pages are served.
inline constexpr std::string_view app_scheme = "vorn";
inline constexpr std::string_view app_origin = "vorn://localhost";

/// Name of the script message channel the injected script posts to.
inline constexpr std::string_view bridge_channel = "vornHost";

struct Invocation {
  std::string command;
  nlohmann::ordered_json args;  // always an object
};

/// The document-start script for the app's main frame: defines
/// `window.__VORN_HOST__.invoke` over `bridge_channel`, carrying `token` in
/// each message, and hands intercepted external link clicks to the opener.
std::string bridge_script(std::string_view token);

/// A fresh per-launch token: only the frames that received the script know it.
std::string new_bridge_token();

/// Decodes one message of the injected script; refuses a wrong or missing token.
std::expected<Invocation, std::string> parse_invocation(std::string_view message,
                                                        std::string_view token);

/// Whether `uri` is one of the app's own pages (vorn://localhost/...).
bool is_app_uri(std::string_view uri);

/// Whether the main frame may go to `uri`: the app's pages, blank documents
/// and the app's own blob URLs. Everything else is refused.
bool navigation_allowed(std::string_view uri);

}  // namespace vorn::host::platform
