#pragma once
// Everything the host needs to open its window, compiled in.

#include "host/assets.hpp"
#include "host/permissions.hpp"
#include "host/platform/shell.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::host {

struct AppIdentity {
  std::string product_name;  // "Vorn Messenger"
  std::string version;       // "0.1.0"
  std::string identifier;    // "org.vorn.messenger"
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::filesystem::path ca_file;  // trusted instead of the system's; test builds only
};

struct AppContext {
  AppIdentity identity;
  platform::WindowConfig window;
  std::string content_security_policy;
  UpdaterConfig updater;
  PermissionTable permissions;
  AssetTable assets;
};

/// Names the per-user data folder and the keyring service.
inline constexpr std::string_view app_identifier = "org.vorn.messenger";

/// Builds the context from the compiled-in configuration.
std::expected<AppContext, std::string> build_app_context();

}  // namespace vorn::host
