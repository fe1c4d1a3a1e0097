#pragma once
// Named JSON key-value files in the application's data folder. Every change
// is written through at once, atomically: a crash leaves the old file or the
// new one, never a mix.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::host::platform {

using FileId = std::uint64_t;

/// Accepts a plain file name only: no folder separators, no "..", no NUL.
std::expected<void, std::string> check_store_name(std::string_view name);

/// Replaces `path` with `bytes`: temporary file in the same folder, fsync, rename.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

/// One store file's entries. A missing file reads as an empty store; a file
/// that is not a JSON object is an error, and is left as it is.
std::expected<nlohmann::ordered_json, std::string> read_store_file(
    const std::filesystem::path& path);

class KeyValueFiles {
 public:
  /// The files live in `dir`, which is created when first written to.
  explicit KeyValueFiles(std::filesystem::path dir);

  /// Opens store `name` (once per run: later calls give the same id).
  std::expected<FileId, std::string> load(std::string_view name);
  /// The id of `name` if it is loaded.
  [[nodiscard]] std::optional<FileId> find(std::string_view name) const;

  /// The value under `key`, or nullopt.
  [[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, std::string> get(
      FileId id, std::string_view key) const;
  /// All entries, as one JSON object.
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> entries(FileId id) const;

  /// Sets `key`; the file is written before this returns.
  std::expected<void, std::string> set(FileId id, std::string_view key,
                                       nlohmann::ordered_json value);
  /// Removes `key` and tells whether it was there.
  std::expected<bool, std::string> remove(FileId id, std::string_view key);
  /// Empties the store.
  std::expected<void, std::string> clear(FileId id);

  /// Re-reads the file, keeping the entries in memory when it cannot be read.
  std::expected<void, std::string> reload(FileId id);
  /// Writes the entries to the file now.
  std::expected<void, std::string> save(FileId id);

 private:
  struct Open {
    std::string name;
    nlohmann::ordered_json entries;
  };
  using Change = std::function<bool(nlohmann::ordered_json&)>;

  std::expected<Open*, std::string> find_open(FileId id);
  [[nodiscard]] std::expected<const Open*, std::string> find_open(FileId id) const;
  std::expected<void, std::string> write(const Open& store, const nlohmann::ordered_json& entries);
  std::expected<bool, std::string> change(FileId id, const Change& apply);

  std::filesystem::path m_dir;
  mutable std::mutex m_mutex;  // commands run on several worker threads
  std::map<FileId, Open> m_open;
  FileId m_next_id = 1;
};

/// The key-value files facility over the data folder `dir`.
std::unique_ptr<KeyValueFiles> make_key_value_files(std::filesystem::path dir);

}  // namespace vorn::host::platform
