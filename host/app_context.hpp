#pragma once
// Everything the host needs to open its window, compiled in.

#include "assets.hpp"
#include "permissions.hpp"

#include <expected>
#include <string>
#include <vector>

namespace vorn::host {

struct AppIdentity {
  std::string product_name;  // "Vorn Messenger"
  std::string version;       // "0.1.0"
  std::string identifier;    // "org.vorn.messenger"
};

struct WindowConfig {
  std::string label;  // "main"
  std::string page;   // "index.html"
  std::string title;  // "Vorn Messenger"
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool always_on_top = false;
  bool focus = true;
  bool visible = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppContext {
  AppIdentity identity;
  WindowConfig window;
  std::string content_security_policy;
  UpdaterConfig updater;
  PermissionTable permissions;
  AssetTable assets;
};

/// The scheme under which the window's own pages are served.
inline constexpr std::string_view app_scheme = "vorn";
inline constexpr std::string_view app_origin = "vorn://localhost";
/// Names the per-user data folder and the keyring service.
inline constexpr std::string_view app_identifier = "org.vorn.messenger";

/// Builds the context from the compiled-in configuration.
std::expected<AppContext, std::string> build_app_context();

}  // namespace vorn::host
