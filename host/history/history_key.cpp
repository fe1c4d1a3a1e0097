#include "host/history/history_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "common/base64.hpp"
#include "host/history/sealing.hpp"
#include "sqlite/statement.hpp"
#include "sqlite/transaction.hpp"

namespace vorn::host::history {

namespace {

constexpr std::string_view key_check_text = "vorn history";
constexpr std::string_view key_check_context = "key check";

// Wipes a secret held in a container that does not wipe itself.
template <typename Bytes>
struct Wiped {
  Bytes& bytes;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

HistoryKey HistoryKey::generate() {
  HistoryKey key;
  crypto_aead_xchacha20poly1305_ietf_keygen(key.m_bytes.data());
  return key;
}

std::expected<HistoryKey, std::string> HistoryKey::from_bytes(
    std::span<const unsigned char> bytes) {
  if (bytes.size() != size)
    return std::unexpected(std::string("The history key in the credential store is damaged"));
  HistoryKey key;
  std::ranges::copy(bytes, key.m_bytes.begin());
  return key;
}

HistoryKey::~HistoryKey() {
  sodium_memzero(m_bytes.data(), m_bytes.size());
}

std::expected<HistoryKey, std::string> load_history_key(sqlite::Database& db,
                                                        platform::CredentialStore& credentials) {
  // Another program may open the same history at the same moment. The write
  // lock comes first, so only one of them makes a key and its check, and the
  // other finds both once it has the lock.
  auto tx =
      db.in_transaction() ? sqlite::Transaction::savepoint(db) : sqlite::Transaction::immediate(db);
  if (!tx) return std::unexpected(tx.error());
  // A locked or missing keyring fails here with the credential store's own text.
  auto stored = credentials.get(history_key_name);
  if (!stored) return std::unexpected(stored.error());
  std::optional<Wiped<std::string>> stored_wiped;
  if (*stored) stored_wiped.emplace(**stored);

  auto check = sqlite::Statement::prepare(db, "SELECT value FROM meta WHERE name = 'key_check'");
  if (!check) return std::unexpected(check.error());
  auto has_check = check->step();
  if (!has_check) return std::unexpected(has_check.error());

  std::optional<HistoryKey> key;
  std::string fresh_text;
  const Wiped<std::string> fresh_wiped{fresh_text};
  if (*stored) {
    auto bytes = from_base64(**stored);
    if (!bytes)
      return std::unexpected(std::string("The history key in the credential store is damaged"));
    const Wiped<std::vector<unsigned char>> bytes_wiped{*bytes};
    auto read = HistoryKey::from_bytes(*bytes);
    if (!read) return std::unexpected(read.error());
    if (*has_check) {
      std::string opened;
      if (!open_sealed(*read, check->column_blob(0), key_check_context, opened))
        return std::unexpected(
            std::string("The history key in the credential store does not open this history"));
      return *read;
    }
    key = *read;
  } else {
    // Texts sealed with a lost key stay unreadable: never start over on top of them.
    if (*has_check)
      return std::unexpected(std::string("The history key is missing from the credential store"));
    key = HistoryKey::generate();
    fresh_text = to_base64(key->bytes());
  }
  check->reset();
  auto write =
      sqlite::Statement::prepare(db, "INSERT INTO meta (name, value) VALUES ('key_check', ?)");
  if (!write) return std::unexpected(write.error());
  write->bind(1, seal(*key, key_check_text, key_check_context));
  if (auto ok = write->run(); !ok) return std::unexpected(ok.error());
  // Stored while the lock is held: a key in the credential store always
  // has its check written, or about to be written by this same run.
  if (!fresh_text.empty()) {
    if (auto saved = credentials.set(history_key_name, fresh_text); !saved)
      return std::unexpected(saved.error());
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
  return *key;
}

}  // namespace vorn::host::history
