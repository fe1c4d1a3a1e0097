#include "../data_dir.hpp"

#include <glib.h>

namespace vorn::host::platform {

std::filesystem::path app_data_dir(std::string_view identifier) {
  // GLib applies the XDG rules: $XDG_DATA_HOME, else ~/.local/share.
  auto dir = std::filesystem::path(g_get_user_data_dir()) / identifier;
  g_mkdir_with_parents(dir.c_str(), 0700);
  return dir;
}

} // namespace vorn::host::platform
