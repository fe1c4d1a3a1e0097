#pragma once
// Custody of the key that seals the history's texts: it lives in the
// credential store, never in the file; the file holds only a text sealed
// with it, which tells whether a stored key is this history's.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "host/platform/credential_store.hpp"
#include "sqlite/database.hpp"

namespace vorn::host::history {

inline constexpr std::string_view history_key_name = "vorn_history_key";

/// The history's key; every copy wipes its bytes when it goes.
class HistoryKey {
 public:
  static constexpr std::size_t size = 32;

  /// A fresh random key.
  static HistoryKey generate();
  /// The key made of `bytes`, or a failure when they are not a key's size.
  static std::expected<HistoryKey, std::string> from_bytes(std::span<const unsigned char> bytes);

  HistoryKey(const HistoryKey&) = default;
  HistoryKey& operator=(const HistoryKey&) = default;
  ~HistoryKey();

  [[nodiscard]] std::span<const unsigned char, size> bytes() const { return m_bytes; }

 private:
  HistoryKey() = default;
  std::array<unsigned char, size> m_bytes{};
};

/// The key, loaded on first use: what reads an empty history needs no key, and makes none.
using KeySource = std::function<std::expected<const HistoryKey*, std::string>()>;

/// The key of the history in `db`: read from `credentials` and checked
/// against the file, or, for a file that has none yet, made, stored and
/// checked in. Fails with the credential store's own text when it is locked,
/// and when the stored key is missing, damaged or not this file's.
std::expected<HistoryKey, std::string> load_history_key(sqlite::Database& db,
                                                        platform::CredentialStore& credentials);

}  // namespace vorn::host::history
