/*
 * Runs daily automatic backups. The on/off choice and the folder live in a small JSON settings
 * file, which is read under a mutex on every call. run_if_due writes a backup file named for the
 * day into that folder through write_backup, then removes older ones. Only names that match the
 * daily pattern are ever listed or removed. Because the date in the name is zero-padded year,
 * month and day, reverse name order is newest first.
 */
#include "host/backup/automatic.hpp"

#include "host/platform/key_value_files.hpp"

#include <algorithm>
#include <regex>

namespace vorn::host::backup {

namespace {

using json = nlohmann::ordered_json;

bool ours(const std::string& name) {
  // Must match the name file_name_for builds; regex_match needs the whole name to match, so
  // renamed copies are ignored.
  static const std::regex pattern(R"(vorn-sauvegarde-\d{4}-\d{2}-\d{2}\.vornbackup)");
  return std::regex_match(name, pattern);
}

}  // namespace

std::vector<std::filesystem::path> backups_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // Errors go into ec instead of being thrown. A missing or unreadable folder gives an empty list,
  // and an error part way through ends the listing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Directories and symlinks are skipped even when their names match.
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && ours(it->path().filename().string()))
      found.push_back(it->path());
  }
  // Sorted by file name in descending order; the day names compare like their days, so the latest
  // day comes first.
  std::ranges::sort(found, std::ranges::greater{},
                    [](const auto& path) { return path.filename().string(); });
  return found;
}

AutomaticBackups::AutomaticBackups(std::filesystem::path settings_file)
    : m_file(std::move(settings_file)) {}

// Missing or wrongly typed members keep their defaults.
std::expected<AutomaticSettings, std::string> AutomaticBackups::settings() {
  std::scoped_lock lock(m_mutex);
  auto stored = platform::read_store_file(m_file);
  if (!stored) return std::unexpected(stored.error());
  AutomaticSettings out;
  if (const auto on = stored->find("enabled"); on != stored->end() && on->is_boolean())
    out.enabled = on->get<bool>();
  if (const auto folder = stored->find("folder"); folder != stored->end() && folder->is_string())
    out.folder = folder->get<std::string>();
  // enabled is forced off when there is no folder, so a stored true with nowhere to write reads as
  // off.
  if (!out.folder) out.enabled = false;
  return out;
}

// Checked before taking the lock. A folder may be kept while backups are off; having no folder is
// stored as null.
std::expected<AutomaticSettings, std::string> AutomaticBackups::set(AutomaticSettings settings) {
  if (settings.enabled && !settings.folder)
    return std::unexpected(std::string("Choisissez d'abord le dossier des sauvegardes"));
  std::scoped_lock lock(m_mutex);
  json stored{{"enabled", settings.enabled},
              {"folder", settings.folder ? json(settings.folder->string()) : json(nullptr)}};
  if (auto ok = platform::write_file_atomically(m_file, stored.dump()); !ok)
    return std::unexpected(ok.error());
  return settings;
}

// Reads the settings, which takes the lock, then lists the folder without holding it. The result
// is nullopt when there is no folder or no backup.
std::expected<std::optional<std::string>, std::string> AutomaticBackups::newest() {
  auto current = settings();
  if (!current) return std::unexpected(current.error());
  if (!current->folder) return std::optional<std::string>();
  const auto found = backups_in(*current->folder);
  if (found.empty()) return std::optional<std::string>();
  return std::optional(found.front().filename().string());
}

std::expected<std::optional<std::filesystem::path>, std::string> AutomaticBackups::run_if_due(
    const BackupKey& key, history::History& history, const json& page,
    std::chrono::system_clock::time_point now, Progress* progress) {
  auto current = settings();
  if (!current) return std::unexpected(current.error());
  if (!current->enabled || !current->folder) return std::optional<std::filesystem::path>();
  // The name comes from now in UTC. Any file already bearing that name counts as today's backup
  // being done.
  const auto file = *current->folder / file_name_for(now);
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return std::optional<std::filesystem::path>();
  // A folder that has disappeared is reported as an error rather than recreated.
  if (!std::filesystem::is_directory(*current->folder, ec))
    return std::unexpected("Le dossier des sauvegardes est introuvable : " +
                           current->folder->string());
  if (auto written = write_backup(file, key, history, page, progress); !written)
    return std::unexpected(written.error());
  // Listed after writing, so the new file is counted. With eight backups present, only the oldest,
  // at index 7, is removed. Removal errors are ignored.
  const auto all = backups_in(*current->folder);
  for (std::size_t i = automatic_kept; i < all.size(); ++i) std::filesystem::remove(all[i], ec);
  return std::optional(file);
}

}  // namespace vorn::host::backup
