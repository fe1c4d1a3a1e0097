#pragma once
// A backup of everything a person needs on a new computer: the history from
// the host, and the page's own records (contacts, relay origins, settings),
// which the host carries without reading. Written and read as a stream, so
// memory stays flat at any history size.

#include "host/backup/sealed_file.hpp"
#include "host/history/history.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace vorn::host::backup {

/// Where a running backup stands, read by the page while it runs.
struct Progress {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};
};

struct Exported {
  std::int64_t conversations = 0;
  std::int64_t messages = 0;
};

struct Restored {
  history::Merged merged;
  /// The page's records as they were given at export, or null.
  nlohmann::ordered_json page;
};

/// "vorn-sauvegarde-YYYY-MM-DD.vornbackup" for the given day (UTC).
std::string file_name_for(std::chrono::system_clock::time_point when);

/// Writes the history and `page` (a JSON object or null) into `file`,
/// sealed with `key`. The file appears only once whole.
std::expected<Exported, std::string> write_backup(const std::filesystem::path& file,
                                                  const BackupKey& key, history::History& history,
                                                  const nlohmann::ordered_json& page,
                                                  Progress* progress = nullptr);

/// Merges `file` into the history in one transaction; a file of another
/// identity, or damaged anywhere, changes nothing.
std::expected<Restored, std::string> read_backup(const std::filesystem::path& file,
                                                 const BackupKey& key, history::History& history,
                                                 Progress* progress = nullptr);

}  // namespace vorn::host::backup
