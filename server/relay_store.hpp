#pragma once
// Where the relay keeps envelopes and coins: one SQLite file for a relay on one machine, or one
// PostgreSQL database that several relay processes share. Nothing above this interface knows which.
// Not thread-safe: the database thread alone calls it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/ledger.hpp"
#include "server/mailbox.hpp"
#include "server/store_group.hpp"

namespace vorn::relay_server {

class RelayStore : public GroupOpener {
 public:
  virtual ~RelayStore() = default;

  /// Opens the store `location` names: a PostgreSQL URI (postgresql://…) or a SQLite file path
  /// (":memory:" for tests), creating or upgrading its tables.
  static std::expected<std::unique_ptr<RelayStore>, std::string> open(const std::string& location);

  // The mailbox (see Mailbox).
  virtual std::expected<PushResult, std::string> push(const Envelope& envelope, std::int64_t now_ms,
                                                      MailboxQuota quota) = 0;
  virtual std::expected<std::int64_t, std::string> poll_mark(
      std::span<const std::uint8_t> recipient, std::uint64_t poll_timestamp,
      std::size_t per_identity) = 0;
  virtual std::expected<std::vector<StoredEnvelope>, std::string> pending(
      std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit,
      const Admit& admit) = 0;
  // Version-2 delivery, acknowledged per device (see Mailbox).
  virtual std::expected<void, std::string> see_device(std::span<const std::uint8_t> recipient,
                                                      std::span<const std::uint8_t> device,
                                                      std::int64_t now_ms) = 0;
  virtual std::expected<std::vector<StoredEnvelope>, std::string> pending_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::size_t limit, const Admit& admit) = 0;
  virtual std::expected<AckResult, std::string> acknowledge_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::span<const EnvelopeKey> keys, std::int64_t live_since_ms, std::int64_t now_ms) = 0;
  virtual std::expected<std::int64_t, std::string> settle_devices(std::int64_t live_since_ms,
                                                                  std::int64_t now_ms) = 0;
  virtual std::expected<AckResult, std::string> acknowledge(std::span<const std::uint8_t> recipient,
                                                            std::uint64_t poll_timestamp,
                                                            std::span<const std::int64_t> ids,
                                                            std::int64_t now_ms) = 0;
  virtual std::expected<void, std::string> purge_poll_marks(std::int64_t before_ms) = 0;
  /// Empties waiting envelopes received before `before_ms`; a store may stop after a batch and
  /// answer how many it did, to be called again while that is not 0.
  virtual std::expected<std::int64_t, std::string> expire_waiting(std::int64_t before_ms,
                                                                  std::int64_t now_ms) = 0;
  /// Forgets delivered ids delivered before `before_ms`; batched like expire_waiting.
  virtual std::expected<std::int64_t, std::string> purge_delivered(std::int64_t before_ms) = 0;

  // The ledger (see Ledger).
  virtual std::expected<std::int64_t, std::string> balance(std::string_view address) = 0;
  virtual std::expected<FaucetOutcome, std::string> faucet(std::string_view address,
                                                           std::int64_t amount, FaucetCaps caps,
                                                           std::string_view peer,
                                                           std::int64_t now_ms) = 0;
  virtual std::expected<TransferOutcome, std::string> transfer(const Transfer& transfer,
                                                               std::int64_t now_ms) = 0;
  virtual std::expected<std::int64_t, std::string> purge_grants(std::int64_t now_ms) = 0;

  /// True when some write failed for want of disk space since the last call; clears it.
  virtual bool take_disk_full() { return false; }
  /// False while the database server cannot be reached (a local file always can).
  [[nodiscard]] virtual bool reachable() const { return true; }
  /// The database that other relay processes may share, announcing their pushes there (a
  /// connection string); empty for a store only this process uses.
  [[nodiscard]] virtual std::string shared_location() const { return {}; }
  /// The file beside which a disk reserve is kept; empty when the store has no file of its own.
  [[nodiscard]] virtual std::string file_path() const { return {}; }
};

}  // namespace vorn::relay_server
