#pragma once
// The per-user folder where the application keeps its files.

#include <filesystem>
#include <string_view>

namespace vorn::host::platform {

/// The application's data folder, named after `identifier` (on Linux
/// `$XDG_DATA_HOME/<identifier>`, by default `~/.local/share/<identifier>`),
/// created with owner-only access when missing and restricted to its owner
/// when found wider. Creation failures surface later, when something is
/// written there.
std::filesystem::path app_data_dir(std::string_view identifier);

/// Whether the data folders are the user's usual ones (no other data home
/// was chosen, as a second profile on the same desktop does).
bool is_default_data_home();

}  // namespace vorn::host::platform
