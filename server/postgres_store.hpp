#pragma once
// The relay's envelopes and coin ledger in a PostgreSQL database that several relay processes
// share. Every call is its own transaction, committed before it returns; what two processes do at
// once to the same rows is serialised by row locks or by serializable transactions run again.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pq/connection.hpp"
#include "server/ledger.hpp"
#include "server/mailbox.hpp"

namespace vorn::relay_server {

/// The schema version this program writes; a database with a newer one is refused.
inline constexpr int postgres_schema_version = 3;

/// Most rows that one upkeep statement removes or empties, so that upkeep never holds locks long.
inline constexpr std::int64_t upkeep_batch_rows = 1000;

/// The channel that a committed push is announced on, its payload the recipient in hex.
inline constexpr std::string_view arrival_channel = "vorn_relay_arrival";

/// True when `db` names a PostgreSQL database (a URI); anything else is a SQLite path.
[[nodiscard]] bool is_postgres_location(std::string_view db);

class PostgresStore {
 public:
  /// Works on `conn`, which must outlive the store.
  explicit PostgresStore(pq::Connection& conn) : m_conn(&conn) {}

  /// Creates or upgrades the schema to postgres_schema_version, once, whichever of several
  /// processes starting together gets there first.
  std::expected<void, std::string> migrate();

  // The mailbox: the same promises as Mailbox.
  std::expected<PushResult, std::string> push(const Envelope& envelope, std::int64_t now_ms,
                                              MailboxQuota quota = {});
  std::expected<std::int64_t, std::string> poll_mark(std::span<const std::uint8_t> recipient,
                                                     std::uint64_t poll_timestamp,
                                                     std::size_t per_identity);
  std::expected<std::vector<StoredEnvelope>, std::string> pending(
      std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit,
      const Admit& admit = {});
  // Version-2 delivery, acknowledged per device: the same promises as Mailbox.
  std::expected<void, std::string> see_device(std::span<const std::uint8_t> recipient,
                                              std::span<const std::uint8_t> device,
                                              std::int64_t now_ms);
  std::expected<std::vector<StoredEnvelope>, std::string> pending_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::size_t limit, const Admit& admit = {});
  /// Locks the acknowledged envelopes first, so that two devices acknowledging the last holders
  /// of one envelope in two processes at once see each other's acknowledgement: one of them
  /// removes it.
  std::expected<AckResult, std::string> acknowledge_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::span<const EnvelopeKey> keys, std::int64_t live_since_ms, std::int64_t now_ms);
  /// Removes at most upkeep_batch_rows envelopes that every device seen since `live_since_ms` has
  /// acknowledged, and forgets the devices silent since then.
  std::expected<std::int64_t, std::string> settle_devices(std::int64_t live_since_ms,
                                                          std::int64_t now_ms);
  std::expected<AckResult, std::string> acknowledge(std::span<const std::uint8_t> recipient,
                                                    std::uint64_t poll_timestamp,
                                                    std::span<const std::int64_t> ids,
                                                    std::int64_t now_ms);
  std::expected<void, std::string> purge_poll_marks(std::int64_t before_ms);
  /// Empties at most upkeep_batch_rows waiting envelopes received before `before_ms`.
  std::expected<std::int64_t, std::string> expire_waiting(std::int64_t before_ms,
                                                          std::int64_t now_ms);
  /// Forgets at most upkeep_batch_rows ids of envelopes delivered before `before_ms`.
  std::expected<std::int64_t, std::string> purge_delivered(std::int64_t before_ms);

  // The ledger: the same promises as Ledger.
  std::expected<std::int64_t, std::string> balance(std::string_view address);
  std::expected<FaucetOutcome, std::string> faucet(std::string_view address, std::int64_t amount,
                                                   FaucetCaps caps, std::string_view peer,
                                                   std::int64_t now_ms);
  std::expected<TransferOutcome, std::string> transfer(const Transfer& transfer,
                                                       std::int64_t now_ms);
  std::expected<std::int64_t, std::string> purge_grants(std::int64_t now_ms);

 private:
  pq::Connection* m_conn;
};

}  // namespace vorn::relay_server
