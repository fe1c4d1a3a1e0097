#include "host/legacy_secrets.hpp"

#include "host/platform/key_value_files.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vorn::host {

namespace {

using json = nlohmann::ordered_json;

class MovingCredentialStore final : public platform::CredentialStore {
 public:
  MovingCredentialStore(std::unique_ptr<CredentialStore> keychain, std::filesystem::path file)
      : m_keychain(std::move(keychain)), m_file(std::move(file)) {}

  std::expected<std::optional<std::string>, std::string> get(std::string_view key) override {
    const std::lock_guard lock(m_mutex);
    auto stored = m_keychain->get(key);
    if (!stored || *stored) return stored;
    auto entries = platform::read_store_file(m_file);
    if (!entries) return std::unexpected(entries.error());
    const auto found = entries->find(key);
    if (found == entries->end()) return std::nullopt;
    // Not the form we wrote, but still the user's record: moved as text.
    const std::string value = found->is_string()
                                  ? found->get<std::string>()
                                  : found->dump(-1, ' ', false, json::error_handler_t::replace);
    if (auto moved = m_keychain->set(key, value); !moved) return std::unexpected(moved.error());
    if (auto forgotten = forget(*entries, key); !forgotten)
      return std::unexpected(forgotten.error());
    return value;
  }

  std::expected<void, std::string> set(std::string_view key, std::string_view value) override {
    const std::lock_guard lock(m_mutex);
    if (auto stored = m_keychain->set(key, value); !stored) return stored;
    return forget_in_file(key);
  }

  // A plain copy left behind would come back at the next read.
  std::expected<void, std::string> remove(std::string_view key) override {
    const std::lock_guard lock(m_mutex);
    if (auto removed = m_keychain->remove(key); !removed) return removed;
    return forget_in_file(key);
  }

 private:
  // A file that cannot be read yields no record, and is left for the user.
  std::expected<void, std::string> forget_in_file(std::string_view key) {
    auto entries = platform::read_store_file(m_file);
    if (!entries) return {};
    if (!entries->contains(key)) return {};
    return forget(*entries, key);
  }

  // Removes `key` from the file's entries; the file goes once it holds nothing.
  std::expected<void, std::string> forget(json& entries, std::string_view key) {
    entries.erase(std::string(key));
    if (!entries.empty()) return platform::write_file_atomically(m_file, entries.dump());
    if (::unlink(m_file.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("Failed to delete " + m_file.filename().string() + ": " +
                             std::strerror(errno));
    }
    return {};
  }

  std::unique_ptr<CredentialStore> m_keychain;
  std::filesystem::path m_file;
  std::mutex m_mutex;
};

}  // namespace

std::unique_ptr<platform::CredentialStore> with_legacy_records_moved(
    std::unique_ptr<platform::CredentialStore> keychain, std::filesystem::path legacy_file) {
  return std::make_unique<MovingCredentialStore>(std::move(keychain), std::move(legacy_file));
}

}  // namespace vorn::host
