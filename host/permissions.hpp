#pragma once
// Which facility commands the window's pages may call, and with what arguments.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

struct PermissionEntry {
  std::string facility;               // "store"
  std::vector<std::string> commands;  // "get", "set", ...
};

class PermissionTable {
 public:
  /// The one capability of the main window.
  static PermissionTable main_window();

  explicit PermissionTable(std::vector<PermissionEntry> entries);

  /// Whether `command` ("facility:name") may run with `args`; the refusal
  /// text otherwise. Names without a facility prefix are not governed here.
  [[nodiscard]] std::expected<void, std::string> check(std::string_view command,
                                                       const nlohmann::ordered_json& args) const;

 private:
  std::vector<PermissionEntry> m_entries;
};

}  // namespace vorn::host
