#pragma once
// Automatic backups: once a day into a folder the person chose, keeping the
// last seven. Off until turned on; the choice is kept in the data folder.

#include "host/backup/backup.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::host::backup {

inline constexpr std::string_view automatic_file_name = "automatic-backups.json";
inline constexpr std::size_t automatic_kept = 7;

struct AutomaticSettings {
  bool enabled = false;
  std::optional<std::filesystem::path> folder;
};

class AutomaticBackups {
 public:
  /// The choice is kept in `settings_file`.
  explicit AutomaticBackups(std::filesystem::path settings_file);

  std::expected<AutomaticSettings, std::string> settings();
  /// Keeps the new choice; turning on needs a folder.
  std::expected<AutomaticSettings, std::string> set(AutomaticSettings settings);
  /// The newest backup in the folder, by its day.
  std::expected<std::optional<std::string>, std::string> newest();

  /// Writes today's backup unless it is off or today's is there already,
  /// then removes all but the newest `automatic_kept` of ours (no other
  /// file is ever touched). The file written, or nullopt.
  std::expected<std::optional<std::filesystem::path>, std::string> run_if_due(
      const BackupKey& key, history::History& history, const nlohmann::ordered_json& page,
      std::chrono::system_clock::time_point now, Progress* progress = nullptr);

 private:
  std::filesystem::path m_file;
  std::mutex m_mutex;
};

/// Our backups in `folder`, newest first (their names sort by day).
std::vector<std::filesystem::path> backups_in(const std::filesystem::path& folder);

}  // namespace vorn::host::backup
