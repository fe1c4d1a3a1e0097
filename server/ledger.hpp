#pragma once
// Coin balances, faucet grants and transfers, kept in the relay's database.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/coin_transfer.hpp"
#include "sqlite/database.hpp"

namespace vorn::relay_server {

/// How long a faucet grant counts against the per-address cap.
inline constexpr std::int64_t faucet_period_ms = 24LL * 60 * 60 * 1000;

/// Faucet limits per 24 hours: per address, per peer network address, and for everyone together
/// (0 turns the faucet off for `address`; 0 means no limit for the other two).
struct FaucetCaps {
  std::int64_t address = 1000;
  std::int64_t peer = 0;
  std::int64_t total = 0;
};

/// Outcome of a faucet request.
struct FaucetOutcome {
  bool success = false;
  std::string message;
  std::int64_t balance = 0;
};

/// Outcome of a transfer.
struct TransferOutcome {
  bool accepted = false;
  std::string message;
};

/// The coin ledger; every call is one committed transaction.
/// How long a transfer refused without an expiry stays refused.
inline constexpr std::int64_t refused_retention_ms = 30LL * 24 * 60 * 60 * 1000;

class Ledger {
 public:
  /// Works on `db`, which must outlive the ledger.
  explicit Ledger(sqlite::Database& db) : m_db(&db) {}

  /// Creates the tables when missing.
  std::expected<void, std::string> create_schema();
  /// Balance of a canonical address; 0 when unknown.
  std::expected<std::int64_t, std::string> balance(std::string_view address);
  /// Credits `amount` when the address stays within `cap` over the last 24 hours.
  std::expected<FaucetOutcome, std::string> faucet(std::string_view address, std::int64_t amount,
                                                   std::int64_t cap, std::int64_t now_ms);
  /// The same, also within the caps for the requesting `peer` and for everyone.
  std::expected<FaucetOutcome, std::string> faucet(std::string_view address, std::int64_t amount,
                                                   FaucetCaps caps, std::string_view peer,
                                                   std::int64_t now_ms);
  /// Applies a checked transfer when the amount is positive, funds suffice, the nonce is new and
  /// the transfer has not expired.
  /// A transfer without an expiry that was refused for want of funds stays refused for good
  /// (until purge_refused forgets it): otherwise whoever kept a copy could apply it later, once
  /// the funds are there, though its sender took the refusal as final.
  std::expected<TransferOutcome, std::string> transfer(const Transfer& transfer,
                                                       std::int64_t now_ms);
  /// Forgets faucet grants older than one period.
  std::expected<std::int64_t, std::string> purge_grants(std::int64_t now_ms);
  /// Forgets refused transfers noted before `before_ms` (purge_grants forgets those older than
  /// refused_retention_ms).
  std::expected<std::int64_t, std::string> purge_refused(std::int64_t before_ms);

 private:
  sqlite::Database* m_db;
};

}  // namespace vorn::relay_server
