#include "host/platform/data_dir.hpp"

#include "host/platform/profile_folder.hpp"

#include <glib.h>

namespace vorn::host::platform {

std::filesystem::path app_data_dir(std::string_view identifier) {
  // GLib applies the XDG rules: $XDG_DATA_HOME, else ~/.local/share.
  auto dir = std::filesystem::path(g_get_user_data_dir()) / identifier;
  // Failures surface when something is written there, with the writer's text.
  (void)make_private_folder(dir);
  return dir;
}

bool is_default_data_home() {
  const std::filesystem::path standard =
      std::filesystem::path(g_get_home_dir()) / ".local" / "share";
  std::error_code error;
  return std::filesystem::equivalent(g_get_user_data_dir(), standard, error) ||
         std::filesystem::path(g_get_user_data_dir()) == standard;
}

}  // namespace vorn::host::platform
